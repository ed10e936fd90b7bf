// Change counts: every committed write of this build advances the store's
// count in the holder record and the count of each written key's bucket, and
// notes the key's hash in the bucket's short history, so that a waiter for
// one key can tell its key's writes from the others of its bucket.
//
// A count is a futex word. Its lowest bit says that someone may sleep on it:
// a waiter sets it before it sleeps, and the writer that advances the count
// clears it and, only when it was set, wakes the sleepers. A waiter that dies
// asleep leaves the bit set, which costs the next write one wake-up call and
// nothing after.
#ifndef KESTRIN_CHANGES_HPP
#define KESTRIN_CHANGES_HPP

#include "record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrin_detail {

// The hash of an entry name, the same in every process of the host: its low
// bits pick the bucket. Eight bytes at a time, as keys may be long.
inline std::uint32_t key_hash(std::string_view name) {
    const auto mix = [](std::uint64_t h, std::uint64_t word) {
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        return h ^ (h >> 32);
    };
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ name.size();
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, name.data() + at, 8);
        h = mix(h, word);
    }
    std::uint64_t rest = 0;
    if (at < name.size())
        std::memcpy(&rest, name.data() + at, name.size() - at);
    h = mix(h, rest);
    h *= 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::uint32_t>(h ^ (h >> 29));
}

inline std::uint32_t bucket_of(std::uint32_t hash) { return hash % change_buckets; }

// The count that a word holds, without the sleepers' bit.
inline std::uint32_t count_of(std::uint32_t word) { return word >> 1; }
constexpr std::uint32_t sleeper_bit = 1;

// Records one committed write of the entries `names` (one or more; a name
// may come twice): advances the count of each name's bucket, then the
// store's, and wakes whoever sleeps on them. Called under the exclusive hold,
// after the change, by every write path. Does nothing without a record.
void note_changes(HolderRecord *record, const std::string_view *names, std::size_t count);

inline void note_change(HolderRecord *record, std::string_view name) { note_changes(record, &name, 1); }

} // namespace kestrin_detail

#endif
