/*
 * Follows a store by sleeping until it changes and comparing what it holds before and after.
 * Watching keeps the last snapshot, takes a new one after each reported change and prints the
 * difference; waiting looks at a single key and answers with exit status 0, or 1 when time runs
 * out. Where a change count and data are both read, the count comes first, so that a write falling
 * between the two reads leads to another look rather than being missed.
 */
#include "watch.hpp"

#include "arguments.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "store.hpp"

#include <kestrin.hpp>

#include <CLI/CLI.hpp>

#include <chrono>

namespace kestrin_tool {

namespace {

using std::chrono::milliseconds;

// The longest single wait: a write by a process built without the change
// counts is seen by `wait` within it.
constexpr milliseconds slice{1000};

// The store's name order: shorter keys first, then bytewise.
bool before(const std::string &a, const std::string &b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

// Prints the differences between two snapshots in name order, at most
// `left` of them; returns how many it printed.
long print_changes(const std::vector<DumpEntry> &was, const std::vector<DumpEntry> &is, bool values, long left) {
    // A `left` of -1 means no limit, as the number of printed lines never equals it.
    long printed = 0;
    const auto print = [&](const char *mark, const DumpEntry &entry, bool with_value) {
        if (printed == left)
            return;
        out.put(mark);
        out.put(escape(entry.key));
        if (with_value) {
            out.put("\t");
            out.put(escape(entry.value));
        }
        out.put("\n");
        ++printed;
    };
    auto old = was.begin();
    auto now = is.begin();
    // Merges two lists that must both be in the order of `before`: when the front keys differ, the
    // smaller one exists on one side only. From a=1, b=2 to b=3, c=4 it prints rm a, set b, set c.
    while (old != was.end() || now != is.end()) {
        if (now == is.end() || (old != was.end() && before(old->key, now->key))) {
            print("rm\t", *old++, false);
        } else if (old == was.end() || before(now->key, old->key)) {
            print("set\t", *now++, values);
        } else {
            if (old->value != now->value)
                print("set\t", *now, values);
            ++old;
            ++now;
        }
    }
    return printed;
}

} // namespace

void define_watch(CLI::App &app, Options &o) {
    app.add_flag("--values", o.values, "add a tab and the escaped new value to each set")->disable_flag_override();
    app.add_option("-n,--count", o.count, "stop after N changes")
        ->check([](const std::string &text) {
            // Digits alone are not enough: 0 and 00 are refused, because a count of 0 stands for
            // no limit.
            return text.find_first_not_of("0123456789") == std::string::npos &&
                           text.find_first_not_of('0') != std::string::npos
                       ? ""
                       : "N must be a positive number";
        })
        ->type_name("N");
    app.add_option("STORE", o.store)->required();
    app.add_option("PATTERN", o.pattern);
}

int run_watch(const Options &o) {
    if (!o.pattern.empty())
        check_pattern(o.pattern);
    const auto store = open_existing(ReadOnly);
    std::uint64_t point = store->changes();
    std::vector<DumpEntry> entries = snapshot(*store, o.pattern);
    long printed = 0;
    while (o.count == 0 || printed < o.count) {
        // A wait that ends without a change is simply started again from the same point.
        if (store->wait(point, std::chrono::hours(1)) != KestrinWait::Changed)
            continue;
        // The point before the walk, so that a write during it is seen again.
        point = store->changes();
        std::vector<DumpEntry> fresh = snapshot(*store, o.pattern);
        // Several writes to one key between two snapshots show as one line at most, and changes
        // outside the pattern print nothing and do not count.
        printed += print_changes(entries, fresh, o.values, o.count == 0 ? -1 : o.count - printed);
        out.flush();
        entries = std::move(fresh);
    }
    return 0;
}

void define_wait(CLI::App &app, Options &o) {
    app.add_option("--until", o.until, "wait until the key is present (or absent) instead")
        ->check([](const std::string &text) {
            return text == "present" || text == "absent" ? "" : "STATE must be present or absent";
        })
        ->type_name("STATE");
    app.add_option("STORE", o.store)->required();
    app.add_option("KEY", o.key)->required();
}

int run_wait(const Options &o) {
    check_key(o.key);
    const auto store = open_existing(ReadOnly);
    const auto bound = milliseconds(static_cast<long long>(o.timeout * 1000));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // With a timeout of 2.5 s the waits are about 1000, 1000 and 500 ms; without one, each may
    // last a full slice.
    const auto left = [&] {
        if (bound.count() == 0)
            return slice;
        return std::min(slice, std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    if (!o.until.empty()) {
        const auto state = o.until == "present" ? KestrinKeyState::Present : KestrinKeyState::Absent;
        do {
            if (store->wait_for(o.key, state, left()) == KestrinWait::Changed)
                return 0;
        } while (bound.count() == 0 || std::chrono::steady_clock::now() < deadline);
        return 1;
    }
    std::uint64_t point = store->changes(o.key);
    const std::optional<std::string> was = store->fetch(o.key);
    do {
        // The value is compared as well, for writes the count does not show; the count in turn can
        // reveal a write that leaves the value the same.
        if (store->wait_from(o.key, point, left()) == KestrinWait::Changed || store->fetch(o.key) != was)
            return 0;
    } while (bound.count() == 0 || std::chrono::steady_clock::now() < deadline);
    return 1;
}

} // namespace kestrin_tool
