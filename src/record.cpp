// The holder record: its creation, the release of dead holders, the list of
// holders.
#include "record.hpp"

#include <cerrno>
#include <new>

namespace bip = boost::interprocess;

namespace kestrin_detail {

HolderRecord::HolderRecord()
    : magic(record_magic), slot_count(record_slots), lock_object(nullptr), writers_waiting(0), sleepers(0), released(0),
      changes(0), bucket_changes{}, bucket_keys{}, slot_area{} {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The mutexes live in segment memory, so threads of several processes lock them; a default
    // mutex is only valid within one process.
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    for (std::uint32_t i = 0; i < record_slots; ++i) {
        // slot_area is raw bytes, so each slot has to be created in place where slot() puts it. If
        // slot_area starts 8 bytes past a cache line, slot() skips 56 bytes, and the spare 65th
        // line leaves room for the last slot.
        HolderSlot &made = *new (&slot(i)) HolderSlot{};
        pthread_mutex_init(&made.owner, &attributes);
        made.state.store(slot_free, std::memory_order_relaxed);
    }
    pthread_mutexattr_destroy(&attributes);
}

HolderRecord *find_record(Segment &segment, bool create) {
    HolderRecord *record = segment.find<HolderRecord>(bip::unique_instance).first;
    if (record == nullptr && create) {
        try {
            // Another process may have made the record since the lookup above; find_or_construct
            // then returns that one instead of failing.
            record = segment.find_or_construct<HolderRecord>(bip::unique_instance)();
        } catch (const bip::bad_alloc &) {
            return nullptr; // a store too small for the record works without it
        }
    }
    // A record with another magic or slot count may be laid out differently, so it counts as
    // absent and its slots are never touched.
    if (record != nullptr && (record->magic != record_magic || record->slot_count != record_slots))
        return nullptr;
    return record;
}

namespace {

// Settles the slot of a dead owner; the caller owns its mutex. Returns the
// number of holds released.
std::size_t settle(HolderRecord &record, HolderSlot &slot, Kestrin::SharedLock &lock, bool writers) {
    const std::uint32_t state = slot.state.load(std::memory_order_acquire);
    // The dead thread can no longer take back its own announcements. Left in place, its count in
    // writers_waiting would go on keeping readers out.
    if ((state & slot_intent) != 0)
        record.writers_waiting.fetch_sub(1);
    if ((state & slot_sleeping) != 0)
        record.sleepers.fetch_sub(1);
    std::size_t released = 0;
    switch (state & slot_state_mask) {
    case slot_shared:
        lock.mutex.unlock_sharable();
        released = 1;
        break;
    case slot_exclusive:
        lock.mutex.unlock();
        released = 1;
        break;
    case slot_writing:
    case slot_taking_exclusive:
        if (!writers) {
            // The segment may be half changed, so the lock stays held. Only the state and
            // slot_dead are stored: the flags for the counters lowered above are dropped, so a
            // later settle can't subtract them twice.
            slot.state.store(slot_dead | (state & slot_state_mask), std::memory_order_release);
            return 0;
        }
        lock.mutex.unlock();
        released = 1;
        break;
    case slot_taking_shared:
        // It may or may not have held the lock; a shared release that was
        // not owed would corrupt the count, so it is only forgotten.
        if (!writers) {
            slot.state.store(slot_dead | slot_taking_shared, std::memory_order_release);
            return 0;
        }
        break;
    default:
        break;
    }
    // Comes after the counters and the lock are settled, because sweep passes over a free slot
    // without trying its mutex.
    slot.state.store(slot_free, std::memory_order_release);
    return released;
}

// Visits the slots of dead owners (and, with `writers`, the slots already
// marked dead) and settles them.
std::size_t sweep(HolderRecord &record, Kestrin::SharedLock &lock, bool writers) {
    std::size_t released = 0;
    for (std::uint32_t i = 0; i < record_slots; ++i) {
        HolderSlot &slot = record.slot(i);
        if (slot.state.load(std::memory_order_acquire) == slot_free)
            continue;
        // Never waits: a slot whose owner is alive gives EBUSY and is left alone.
        const int rc = pthread_mutex_trylock(&slot.owner);
        if (rc == EOWNERDEAD) {
            released += settle(record, slot, lock, writers);
            // Must come before the unlock, or the mutex would be unusable for good.
            pthread_mutex_consistent(&slot.owner);
            pthread_mutex_unlock(&slot.owner);
        } else if (rc == 0) {
            // An earlier pass made this mutex consistent, so it no longer reports a dead owner;
            // the slot_dead flag is the only trace left. A writer's slot holds 0x404 here, becomes
            // 4, and settle then unlocks the store lock and returns 1.
            if (writers && (slot.state.load(std::memory_order_acquire) & slot_dead) != 0) {
                slot.state.fetch_and(~slot_dead);
                released += settle(record, slot, lock, true);
            }
            pthread_mutex_unlock(&slot.owner);
        }
    }
    return released;
}

KestrinHolder::Mode mode_of(std::uint32_t state) {
    switch (state & slot_state_mask) {
    case slot_shared:
        return KestrinHolder::Shared;
    case slot_exclusive:
        return KestrinHolder::Exclusive;
    case slot_writing:
        return KestrinHolder::Writing;
    default:
        return KestrinHolder::Unknown;
    }
}

} // namespace

// The slot may come out free or still marked slot_dead, so the caller can't take it to be free.
std::size_t recover_slot(HolderRecord &record, HolderSlot &slot, Kestrin::SharedLock &lock) {
    const std::size_t released = settle(record, slot, lock, false);
    pthread_mutex_consistent(&slot.owner);
    return released;
}

std::size_t release_dead(HolderRecord &record, Kestrin::SharedLock &lock) { return sweep(record, lock, false); }

// Needs no release_dead first: newly found dead owners are settled in the same pass as the marked
// ones.
std::size_t release_dead_writers(HolderRecord &record, Kestrin::SharedLock &lock) { return sweep(record, lock, true); }

// Takes no owner mutex, so slots can change during the walk and the list is only a snapshot.
std::vector<KestrinHolder> holders(HolderRecord &record, const HolderSlot *own) {
    std::vector<KestrinHolder> found;
    for (std::uint32_t i = 0; i < record_slots; ++i) {
        HolderSlot &slot = record.slot(i);
        if (&slot == own)
            continue;
        const std::uint32_t state = slot.state.load(std::memory_order_acquire);
        const std::uint32_t mode = state & slot_state_mask;
        if (mode == slot_free || mode == slot_waiting)
            continue;
        found.push_back(KestrinHolder{mode_of(state), slot.pid.load(std::memory_order_relaxed),
                                      slot.tid.load(std::memory_order_relaxed),
                                      slot.since.load(std::memory_order_relaxed), (state & slot_dead) == 0});
    }
    return found;
}

} // namespace kestrin_detail
