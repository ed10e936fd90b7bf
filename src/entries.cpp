// Entry reads and writes: set, get, _get, rm and fetch.
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "walk.hpp"

namespace bip = boost::interprocess;
using namespace kestrin_detail;

namespace {

// A replacement writes over the old characters only when their block is not
// much larger than the new value needs; otherwise a right-sized block is made
// and the old one given back.
bool fits_in_place(const SegmentString &entry, std::size_t size) {
    return size <= entry.capacity() && entry.capacity() <= 2 * size + 64;
}

// The entry under `key`, or null when the key is absent.
SegmentString *find_entry(Segment &segment, const char *key) {
    const auto found = segment.find<SegmentString>(key);
    return found.second != 0 ? found.first : nullptr;
}

// The entry that `key` names, or null when it names none: absent, or a
// name that no entry can have.
const SegmentString *lookup(Segment &segment, const std::string &key) {
    return is_entry_name(entry_name(key)) ? find_entry(segment, key.c_str()) : nullptr;
}

} // namespace

bool Kestrin::set(const std::string &key, std::string value) {
    if (!is_rw())
        throw KestrinAccessError(name, "set", "read-only handle");
    const std::string_view entry = entry_name(key);
    if (entry.size() > max_name_length)
        throw std::length_error(store_message(name, "set refused: key longer than 65535 bytes"));
    if (is_lock_name(entry))
        throw std::invalid_argument(store_message(name, "set refused: \"__magic__\" is reserved"));
    if (Walk::active(name))
        throw std::logic_error(store_message(name, "set refused inside an ls callback of the same store"));

    Hold hold({*lock, static_cast<HolderRecord *>(record), name, options.timeout}, Hold::exclusive, "set");
    hold.writing();
    SegmentString *current = find_entry(segment, key.c_str());
    if (current != nullptr && fits_in_place(*current, value.size())) {
        current->assign(value.data(), value.data() + value.size());
        return false;
    }
    // Build the new value first: if the segment has no room, the store is
    // left exactly as it was.
    SegmentString fresh(allocator);
    try {
        fresh.assign(value.data(), value.data() + value.size());
    } catch (const bip::bad_alloc &) {
        // A shorter value still fits in the block it replaces.
        if (current == nullptr || value.size() > current->capacity())
            throw;
        current->assign(value.data(), value.data() + value.size());
        return false;
    }
    if (current != nullptr) {
        current->swap(fresh);
        return false;
    }
    segment.construct<SegmentString>(key.c_str())(allocator)->swap(fresh);
    return true;
}

bool Kestrin::set(std::string &key, std::string value) {
    return set(static_cast<const std::string &>(key), std::move(value));
}

std::string Kestrin::get(const std::string &key) {
    const ReadHold hold({*lock, static_cast<HolderRecord *>(record), name, options.timeout}, "get");
    return _get(key);
}

std::string Kestrin::get(std::string &key) { return get(static_cast<const std::string &>(key)); }

std::string Kestrin::_get(const std::string &key) {
    const SegmentString *entry = lookup(segment, key);
    return entry != nullptr ? std::string(entry->data(), entry->size()) : std::string();
}

std::string Kestrin::_get(std::string &key) { return _get(static_cast<const std::string &>(key)); }

bool Kestrin::rm(const std::string &key) {
    if (!is_rw())
        throw KestrinAccessError(name, "rm", "read-only handle");
    const std::string_view entry = entry_name(key);
    if (is_lock_name(entry))
        throw std::invalid_argument(store_message(name, "rm refused: \"__magic__\" is reserved"));
    if (entry.size() > max_name_length)
        return false;
    if (Walk::active(name))
        throw std::logic_error(store_message(name, "rm refused inside an ls callback of the same store"));

    Hold hold({*lock, static_cast<HolderRecord *>(record), name, options.timeout}, Hold::exclusive, "rm");
    hold.writing();
    return segment.destroy<SegmentString>(key.c_str());
}

bool Kestrin::rm(std::string &key) { return rm(static_cast<const std::string &>(key)); }

std::optional<std::string> Kestrin::fetch(const std::string &key) {
    const ReadHold hold({*lock, static_cast<HolderRecord *>(record), name, options.timeout}, "fetch");
    const SegmentString *entry = lookup(segment, key);
    if (entry == nullptr)
        return std::nullopt;
    return std::string(entry->data(), entry->size());
}
