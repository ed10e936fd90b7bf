// Entry reads and writes: set, get, _get, rm and fetch.
#include "changes.hpp"
#include "entry.hpp"
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "transaction.hpp"
#include "walk.hpp"

using namespace kestrin_detail;

// Reads and writes single entries of the shared segment by name. The set and rm overloads funnel
// into put and erase, which check the request first, then take the exclusive hold, change the
// segment and note the change before the hold ends. The get and fetch overloads wrap look_up in a
// ReadHold and copy the value out while it lasts, because look_up returns a view of storage it
// does not own.
LockSite Kestrin::lock_site() { return {*lock, static_cast<HolderRecord *>(record), name, options.timeout}; }

bool Kestrin::put(const EntryName &key, std::string_view value) {
    check_store(name, is_rw(), key.view(), "set");

    Hold hold(lock_site(), Hold::exclusive, "set");
    hold.writing();
    const bool fresh = put_entry(segment, allocator, key.c_str(), value);
    // Noted whether or not the key was fresh, so overwriting a key, even with the same value,
    // advances its count.
    note_change(static_cast<HolderRecord *>(record), key.view());
    return fresh;
}

// The value is taken by value: that is the public signature.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool Kestrin::set(const std::string &key, std::string value) { return put(EntryName(key), value); }
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool Kestrin::set(std::string &key, std::string value) { return put(EntryName(key), value); }
bool Kestrin::set(std::string_view key, std::string_view value) { return put(EntryName(key), value); }

// Takes no lock itself: the caller must keep writers out for the search and for as long as it uses
// the view.
std::optional<std::string_view> Kestrin::look_up(const EntryName &key) {
    if (!is_entry_name(key.view()))
        return std::nullopt;
    // A pending write hides what the segment holds; one without a value reads as absent.
    if (const Pending *pending = Walk::pending(name))
        if (const PendingWrite *write = pending->written(key.view()))
            return write->value ? std::optional<std::string_view>(*write->value) : std::nullopt;
    const auto found = segment.find_no_lock<SegmentString>(key.c_str());
    if (found.second == 0)
        return std::nullopt;
    return std::string_view(found.first->data(), found.first->size());
}

namespace {

// Absent and empty values both come out as an empty string; fetch keeps them apart.
std::string copy_or_empty(const std::optional<std::string_view> &value) {
    return value ? std::string(*value) : std::string();
}

} // namespace

std::string Kestrin::get(const std::string &key) {
    const ReadHold hold(lock_site(), "get");
    return copy_or_empty(look_up(EntryName(key)));
}

// The cast selects the const overload; without it this function would call itself forever.
std::string Kestrin::get(std::string &key) { return get(static_cast<const std::string &>(key)); }

std::string Kestrin::get(std::string_view key) {
    const EntryName entry(key);
    const ReadHold hold(lock_site(), "get");
    return copy_or_empty(look_up(entry));
}

// Unlike get, these take no hold, so the caller must already have one.
std::string Kestrin::_get(const std::string &key) { return copy_or_empty(look_up(EntryName(key))); }
std::string Kestrin::_get(std::string &key) { return copy_or_empty(look_up(EntryName(key))); }
std::string Kestrin::_get(std::string_view key) { return copy_or_empty(look_up(EntryName(key))); }

bool Kestrin::erase(const EntryName &key) {
    if (!is_rw())
        throw KestrinAccessError(name, "rm", "read-only handle");
    if (is_lock_name(key.view()))
        throw std::invalid_argument(store_message(name, "rm refused: \"__magic__\" is reserved"));
    // An overlong name is answered as absent, before any lock is taken.
    if (key.view().size() > max_name_length)
        return false;
    refuse_nested(name, "rm");

    Hold hold(lock_site(), Hold::exclusive, "rm");
    hold.writing();
    const bool removed = segment.destroy<SegmentString>(key.c_str());
    // Removing an absent key leaves the counts alone, so no waiter wakes for it.
    if (removed)
        note_change(static_cast<HolderRecord *>(record), key.view());
    return removed;
}

bool Kestrin::rm(const std::string &key) { return erase(EntryName(key)); }
bool Kestrin::rm(std::string &key) { return erase(EntryName(key)); }
bool Kestrin::rm(std::string_view key) { return erase(EntryName(key)); }

std::optional<std::string> Kestrin::fetch(const std::string &key) {
    const ReadHold hold(lock_site(), "fetch");
    const auto value = look_up(EntryName(key));
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<std::string> Kestrin::fetch(std::string_view key) {
    const EntryName entry(key);
    const ReadHold hold(lock_site(), "fetch");
    const auto value = look_up(entry);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}
