#include "store.hpp"

#include "output.hpp"

#include <utility>

namespace bip = boost::interprocess;

namespace kestrin_tool {

namespace {
KestrinOptions handle_options;
} // namespace

void set_timeout(double seconds) {
    handle_options.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void wait_for_writers_turn(Kestrin &store) {
    const auto bound = handle_options.timeout.count() > 0 ? handle_options.timeout : std::chrono::hours(24 * 365);
    if (!store.check(bound).exclusive)
        fail(2, "the store lock could not be had within the timeout; a holder may have died (see kestrin check)");
}

std::unique_ptr<Kestrin> open_handle(unsigned int size, KestrinAccessType access) {
    for (int attempt = 1;; ++attempt) {
        try {
            return std::make_unique<Kestrin>(store_name, size, access, handle_options);
        } catch (const KestrinAccessError &e) {
            if (e.operation() == "open")
                fail(2, "the store is not ready (its segment has no lock object yet)");
            throw;
        } catch (const bip::interprocess_exception &e) {
            if (e.get_error_code() != bip::already_exists_error || attempt == 3)
                throw;
        }
    }
}

std::unique_ptr<Kestrin> open_named(const std::string &name) {
    return std::make_unique<Kestrin>(name, default_size, ReadOnly, handle_options);
}

std::chrono::milliseconds run_timeout() { return handle_options.timeout; }

std::unique_ptr<Kestrin> open_existing(KestrinAccessType access) {
    // A read-only handle would create an absent segment.
    if (!Kestrin::exists(store_name))
        fail(1, "no store named " + store_name);
    return open_handle(default_size, access);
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
