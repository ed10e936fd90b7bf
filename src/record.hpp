// The holder record: who holds the store lock, so that the holds of threads
// that died can be released on their behalf, and the word that waiters
// sleep on. It is a unique-instance object of the segment, which is not in
// the name index that listings walk.
#ifndef KESTRIN_RECORD_HPP
#define KESTRIN_RECORD_HPP

#include "kestrin.hpp"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <vector>

namespace kestrin_detail {

// What a slot's thread is doing with the store lock.
enum SlotState : std::uint32_t {
    slot_free = 0,
    slot_waiting = 1,         // waiting for the lock; holds nothing
    slot_shared = 2,          // holds it shared
    slot_exclusive = 3,       // holds it exclusively, segment unchanged so far
    slot_writing = 4,         // holds it exclusively and is changing the segment
    slot_taking_shared = 5,   // inside a try or release of a shared hold
    slot_taking_exclusive = 6 // inside a try or release of an exclusive hold
};

// Flags beside the state.
constexpr std::uint32_t slot_state_mask = 0xff;
constexpr std::uint32_t slot_intent = 0x100;   // a writer that announced itself
constexpr std::uint32_t slot_sleeping = 0x200; // counted among the sleepers
constexpr std::uint32_t slot_dead = 0x400;     // owner died in a state no one may release

// The segment aligns what it allocates to 8 bytes only (4 on armhf), so the
// record keeps its parts on cache lines of their own by padding and by
// placing its slots itself, not by alignas: a mapping starts on a page, so an
// offset in the segment has the same alignment in every process.
constexpr std::size_t cache_line = 64;

// One thread's hold. The owner mutex is robust and held by the thread for
// the length of its hold: another process's trylock returns EOWNERDEAD once
// that thread is gone, in any pid namespace.
struct HolderSlot {
    pthread_mutex_t owner;
    std::atomic<std::uint32_t> state;
    std::atomic<std::uint32_t> pid;
    std::atomic<std::uint32_t> tid;
    // Seconds since the epoch. 32 bits, because the segment may place the
    // record on 4 bytes only (armhf), where 64-bit atomics would fault.
    std::atomic<std::uint32_t> since;
};

constexpr std::uint32_t record_magic = 0x4b535452; // "KSTR"
constexpr std::uint32_t record_slots = 64;
constexpr std::uint32_t change_buckets = 64;

struct HolderRecord {
    HolderRecord();
    HolderRecord(const HolderRecord &) = delete;
    HolderRecord &operator=(const HolderRecord &) = delete;
    HolderRecord(HolderRecord &&) = delete;
    HolderRecord &operator=(HolderRecord &&) = delete;
    ~HolderRecord() = default;

    std::uint32_t magic;
    std::uint32_t slot_count;
    // The lock object this record belongs to, so that a foreign object under
    // the lock's name is not taken for it.
    boost::interprocess::offset_ptr<Kestrin::SharedLock> lock_object;
    unsigned char apart_from_header[cache_line];
    // Writers that wait; our readers stay out while one does.
    std::atomic<std::uint32_t> writers_waiting;
    // Waiters asleep on `released`; releasers wake them only when nonzero.
    std::atomic<std::uint32_t> sleepers;
    // Advanced by a release that finds sleepers: the futex word.
    std::atomic<std::uint32_t> released;
    unsigned char apart_from_waiters[cache_line];
    // Advanced by every committed write: the store's and its key's bucket.
    std::atomic<std::uint32_t> changes;
    std::atomic<std::uint32_t> bucket_changes[change_buckets];

    // Slot `i`, on a cache line of its own.
    HolderSlot &slot(std::uint32_t i) {
        const auto misalignment = reinterpret_cast<std::uintptr_t>(slot_area) % cache_line;
        const std::size_t skip = misalignment == 0 ? 0 : cache_line - misalignment;
        return *reinterpret_cast<HolderSlot *>(slot_area + skip + i * cache_line);
    }

  private:
    static_assert(sizeof(HolderSlot) <= cache_line, "a slot fills one cache line at most");
    alignas(HolderSlot) unsigned char slot_area[(record_slots + 1) * cache_line];
};

// The record of `segment`, created when `create` and there is room; null
// when the store has none.
HolderRecord *find_record(Segment &segment, bool create);

// The caller's trylock of the slot's owner mutex found its owner dead:
// releases what may be released, marks the rest dead, and makes the mutex
// consistent again; the caller still owns it.
std::size_t recover_slot(HolderRecord &record, HolderSlot &slot, Kestrin::SharedLock &lock);

// Releases the holds of dead threads that may be released: shared holds and
// exclusive holds made before any change. Returns how many it released.
std::size_t release_dead(HolderRecord &record, Kestrin::SharedLock &lock);

// Releases the exclusive holds of writers that died changing the segment,
// and of holders that died in an unknown state.
std::size_t release_dead_writers(HolderRecord &record, Kestrin::SharedLock &lock);

// The holders the record knows of, but for the slot `own`. Dead holders
// show as alive until release_dead has been past them.
std::vector<KestrinHolder> holders(HolderRecord &record, const HolderSlot *own);

} // namespace kestrin_detail

#endif
