// The rules for entry names shared by the entry operations and the listing.
#ifndef KESTRIN_NAMES_HPP
#define KESTRIN_NAMES_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin_detail {

// The reserved name of the lock object.
inline constexpr char lock_name[] = "__magic__";

// The longest store name (without leading slashes): the semaphore's file is
// "sem." and the name, and a file name has at most 255 bytes.
inline constexpr std::size_t max_store_name = 251;

// A store's identity within this process: its name without the leading
// slashes that the system drops. "x", "/x" and "//x" are one store.
inline std::string_view store_id(const std::string &name) {
    std::string_view id(name);
    while (!id.empty() && id.front() == '/')
        id.remove_prefix(1);
    return id;
}

// The segment records a name's length in 16 bits.
inline constexpr std::size_t max_name_length = 65535;

inline bool is_lock_name(std::string_view name) { return name == lock_name; }

// True when `name` may name an entry in the segment at all.
inline bool is_entry_name(std::string_view name) { return name.size() <= max_name_length && !is_lock_name(name); }

// The text of an error of the store `store`: every message names its store.
inline std::string store_message(const std::string &store, const std::string &text) {
    return "kestrin: store \"" + store + "\": " + text;
}

} // namespace kestrin_detail

#endif
