// One entry of the segment: the name that a key designates, and the steps of
// writing a value that leave the entry as it was when they fail.
#ifndef KESTRIN_ENTRY_HPP
#define KESTRIN_ENTRY_HPP

#include "kestrin.hpp"
#include "names.hpp"
#include "walk.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace kestrin_detail {

// The entry name that a key designates (its bytes before the first NUL), with
// the NUL-terminated form that the segment's calls take. A std::string key
// already has one; a view is copied, onto the stack when it is short.
class EntryName {
  public:
    explicit EntryName(const std::string &key) : name_(key.c_str()), c_str_(key.c_str()) {}
    explicit EntryName(std::string_view key) : name_(key.substr(0, key.find('\0'))) {
        if (name_.size() < sizeof short_) {
            // Not memcpy: an empty view may have a null data(), which memcpy
            // may not be given even for no bytes (UBSan reports it).
            name_.copy(short_, name_.size());
            short_[name_.size()] = '\0';
            c_str_ = short_;
        } else {
            long_.assign(name_);
            c_str_ = long_.c_str();
        }
    }
    EntryName(const EntryName &) = delete;
    EntryName &operator=(const EntryName &) = delete;
    EntryName(EntryName &&) = delete;
    EntryName &operator=(EntryName &&) = delete;
    ~EntryName() = default;

    std::string_view view() const { return name_; }
    const char *c_str() const { return c_str_; }

  private:
    std::string_view name_;
    const char *c_str_ = nullptr;
    char short_[128]; // NOLINT(cppcoreguidelines-pro-type-member-init): filled up to the name's end
    std::string long_;
};

// Writes `value` over an entry's characters. Cannot fail when the value fits
// the entry's capacity. The (pointer, size) form copies with memcpy; a range
// of non-const pointers would copy byte by byte. That form reports a value
// larger than the segment as length_error: it is a lack of room like any.
inline void write_over(SegmentString &entry, std::string_view value) {
    if (value.size() > entry.max_size())
        throw boost::interprocess::bad_alloc();
    entry.assign(static_cast<const char *>(value.data()), value.size());
}

// The argument that find_or_construct builds a new entry from: it notes that
// the entry was made, so that one index search serves both a replacement and
// a new key.
class NewEntryNote {
  public:
    NewEntryNote(const SegmentAllocator &allocator, bool &made) : allocator_(allocator), made_(made) {}
    // NOLINTNEXTLINE(google-explicit-constructor): the entry's constructor takes it as its allocator
    operator const SegmentAllocator &() const {
        made_ = true;
        return allocator_;
    }

  private:
    const SegmentAllocator &allocator_;
    bool &made_;
};

// Replaces the value of an existing entry; the caller holds the store lock
// exclusively. On failure (bad_alloc) the entry keeps its old value. The new
// value is built in a block of its own and swapped in, never written over
// the old one, so that a writer killed while it copies leaves the committed
// value whole for the unlocked dump; only when the segment has no room for a
// new block does a value that fits the old block go there.
inline void replace_entry(SegmentString &entry, const SegmentAllocator &allocator, std::string_view value) {
    SegmentString fresh(allocator);
    try {
        write_over(fresh, value);
    } catch (const boost::interprocess::bad_alloc &) {
        // A shorter value still fits in the block it replaces.
        if (value.size() > entry.capacity())
            throw;
        write_over(entry, value);
        return;
    }
    entry.swap(fresh);
}

// The entry under the NUL-terminated `name`, made empty when absent, with
// one index search; `made` tells which. The caller holds the store lock
// exclusively.
inline SegmentString *find_or_make(Segment &segment, const SegmentAllocator &allocator, const char *name, bool &made) {
    made = false;
    return segment.find_or_construct<SegmentString>(name)(NewEntryNote(allocator, made));
}

// Fills an entry just made; on failure removes it again, so that the store
// is as it was.
inline void fill_new_entry(Segment &segment, SegmentString &entry, std::string_view value) {
    try {
        write_over(entry, value);
    } catch (...) {
        segment.destroy_ptr(&entry);
        throw;
    }
}

// Stores `value` under the NUL-terminated `name` with one index search; the
// caller holds the store lock exclusively. Returns true when the entry is
// new. On failure (bad_alloc) the store is as it was.
inline bool put_entry(Segment &segment, const SegmentAllocator &allocator, const char *name, std::string_view value) {
    bool made = false;
    SegmentString *entry = find_or_make(segment, allocator, name, made);
    if (made)
        fill_new_entry(segment, *entry, value);
    else
        replace_entry(*entry, allocator, value);
    return made;
}

// Refuses a write through a handle while this thread holds the store's lock
// for a walk, a view or a transaction: the write would wait for ever.
inline void refuse_nested(const std::string &store, const char *operation) {
    if (!Walk::active(store))
        return;
    throw std::logic_error(store_message(
        store, std::string(operation) + (Walk::pending(store) != nullptr
                                             ? " refused inside a transaction of the same store"
                                             : " refused inside an ls callback or a view of the same store")));
}

// The refusals of every write that stores a value through a handle, in the
// order set has always made them.
inline void check_store(const std::string &store, bool rw, std::string_view name, const char *operation) {
    if (!rw)
        throw KestrinAccessError(store, operation, "read-only handle");
    if (name.size() > max_name_length)
        throw std::length_error(store_message(store, std::string(operation) + " refused: key longer than 65535 bytes"));
    if (is_lock_name(name))
        throw std::invalid_argument(
            store_message(store, std::string(operation) + " refused: \"__magic__\" is reserved"));
    refuse_nested(store, operation);
}

} // namespace kestrin_detail

#endif
