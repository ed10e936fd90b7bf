#include "store.hpp"

#include "output.hpp"
#include "signals.hpp"

#include <utility>

namespace bip = boost::interprocess;

namespace kestrin_tool {

namespace {

KestrinOptions handle_options;

// Constructs a handle with signals held back: a constructor holds the
// segment's index mutex for a moment, and a process killed there would leave
// it taken for good. Its waits are bounded (seconds), so the signals are not
// held back for long.
std::unique_ptr<Kestrin> construct(const std::string &name, unsigned int size, KestrinAccessType access,
                                   const KestrinOptions &options) {
    const DeferSignals defer;
    return std::make_unique<Kestrin>(name, size, access, options);
}

} // namespace

void set_timeout(double seconds) {
    handle_options.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

WriteTurn::Waited::Waited(Kestrin &store) {
    const auto bound = handle_options.timeout.count() > 0 ? handle_options.timeout : std::chrono::hours(24 * 365);
    if (!store.check(bound).exclusive)
        fail(2, "the store lock could not be had within the timeout; a holder may have died (see kestrin check)");
}

std::unique_ptr<Kestrin> open_handle(unsigned int size, KestrinAccessType access) {
    try {
        return construct(store_name, size, access, handle_options);
    } catch (const KestrinAccessError &e) {
        if (e.operation() == "open")
            fail(2, "the store is not ready (its segment has no lock object yet)");
        throw;
    }
}

std::unique_ptr<Kestrin> open_named(const std::string &name) {
    KestrinOptions only_existing = handle_options;
    only_existing.create = false;
    return construct(name, default_size, ReadOnly, only_existing);
}

std::chrono::milliseconds run_timeout() { return handle_options.timeout; }

std::unique_ptr<Kestrin> open_existing(KestrinAccessType access) {
    // Opens without creating, so that a store removed meanwhile is not made
    // again (a read-only handle would leave a new, empty segment behind).
    KestrinOptions only_existing = handle_options;
    only_existing.create = false;
    try {
        return construct(store_name, default_size, access, only_existing);
    } catch (const KestrinAccessError &e) {
        if (e.operation() == "open")
            fail(2, "the store is not ready (its segment has no lock object yet)");
        throw;
    } catch (const bip::interprocess_exception &e) {
        if (e.get_error_code() == bip::not_found_error)
            fail(1, "no store named " + store_name);
        throw;
    }
}

OpenedStore open_or_create(unsigned int size) {
    OpenedStore store;
    store.created = !Kestrin::exists(store_name);
    store.handle = open_handle(size, ReadWrite);
    return store;
}

std::vector<DumpEntry> snapshot(Kestrin &store, const std::string &pattern) {
    std::vector<DumpEntry> entries;
    store.ls(
        [&](std::string key, std::string value) {
            entries.push_back({std::move(key), std::move(value)});
        },
        pattern);
    return entries;
}

} // namespace kestrin_tool
