// Taking and releasing the store lock without parking in its condition
// variables, with a bound, recorded in the holder record.
#include "hold.hpp"
#include "names.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kestrin_detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest sleep between two tries. Releasers that use the record wake
// sleepers at once; this bounds the latency after a release by a process
// that does not.
constexpr milliseconds longest_sleep{20};

// How many times a hold tries the lock before it waits.
constexpr int quick_tries = 4;

// This thread's ids, read once per thread (and again in a forked child), so
// that recording a hold makes no system call.
struct ThreadIds {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
};
thread_local ThreadIds thread_ids;
thread_local std::uint32_t slot_hint = UINT32_MAX;

const ThreadIds &my_ids() {
    if (thread_ids.tid == 0) {
        thread_ids.pid = static_cast<std::uint32_t>(::getpid());
        thread_ids.tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    }
    return thread_ids;
}

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, [] {
    thread_ids = ThreadIds{};
    slot_hint = UINT32_MAX;
});

std::uint32_t seconds_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::uint32_t>(now.tv_sec);
}

void set_state(HolderSlot *slot, std::uint32_t state) {
    if (slot != nullptr) {
        const std::uint32_t flags = slot->state.load(std::memory_order_relaxed) & ~slot_state_mask;
        slot->state.store(flags | state, std::memory_order_release);
    }
}

void set_flag(HolderSlot *slot, std::uint32_t flag, bool on) {
    if (slot != nullptr) {
        const std::uint32_t state = slot->state.load(std::memory_order_relaxed);
        slot->state.store(on ? state | flag : state & ~flag, std::memory_order_release);
    }
}

// A free slot of the record, owned by this thread until it is given back;
// null when none is free (the hold then goes unrecorded). Dead owners'
// slots met on the way are settled.
HolderSlot *claim_slot(HolderRecord &record, Kestrin::SharedLock &lock) {
    const ThreadIds &ids = my_ids();
    if (slot_hint >= record_slots)
        slot_hint = ids.tid % record_slots;
    for (std::uint32_t i = 0; i < record_slots; ++i) {
        const std::uint32_t index = (slot_hint + i) % record_slots;
        HolderSlot &slot = record.slot(index);
        const int rc = pthread_mutex_trylock(&slot.owner);
        if (rc == EOWNERDEAD)
            recover_slot(record, slot, lock);
        else if (rc != 0)
            continue;
        if (slot.state.load(std::memory_order_acquire) != slot_free) {
            pthread_mutex_unlock(&slot.owner);
            continue;
        }
        slot_hint = index;
        slot.pid.store(ids.pid, std::memory_order_relaxed);
        slot.tid.store(ids.tid, std::memory_order_relaxed);
        slot.since.store(seconds_now(), std::memory_order_relaxed);
        return &slot;
    }
    return nullptr;
}

void give_back(HolderSlot *slot) {
    if (slot != nullptr) {
        slot->state.store(slot_free, std::memory_order_release);
        pthread_mutex_unlock(&slot->owner);
    }
}

long futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t expected, milliseconds bound) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void wake_sleepers(HolderRecord *record) {
    if (record == nullptr)
        return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (record->sleepers.load(std::memory_order_relaxed) != 0) {
        record->released.fetch_add(1);
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&record->released), FUTEX_WAKE, INT_MAX, nullptr,
                  nullptr, 0);
    }
}

} // namespace

Hold::Hold(const LockSite &site, Mode mode, const char *operation) : site_(site), mode_(mode) {
    if (site_.record != nullptr)
        slot_ = claim_slot(*site_.record, site_.lock);
    try {
        if (!try_again_briefly())
            wait(operation);
    } catch (...) {
        give_back(slot_);
        throw;
    }
}

// Releasing locks the lock's internal mutex, which can only fail if the
// segment is damaged; a destructor cannot report that, so it terminates.
// NOLINTNEXTLINE(bugprone-exception-escape)
Hold::~Hold() { release(); }

void Hold::writing() { set_state(slot_, slot_writing); }

// A try fails too when the lock's internal mutex is busy for a moment (other
// holders taking or releasing it), which passes in nanoseconds: a few quick
// tries before going to sleep keep contended readers off the futex.
bool Hold::try_again_briefly() {
    for (int attempt = 0; attempt < quick_tries; ++attempt) {
        if (try_take())
            return true;
        if (site_.record != nullptr && mode_ == shared &&
            site_.record->writers_waiting.load(std::memory_order_relaxed) != 0)
            return false;
        std::this_thread::yield();
    }
    return false;
}

bool Hold::try_take() {
    if (mode_ == shared) {
        // Readers stay out while a writer waits, so that writers are not
        // starved: the lock itself only keeps readers out of a writer that
        // blocks in it, which ours never do.
        if (site_.record != nullptr && site_.record->writers_waiting.load(std::memory_order_acquire) != 0)
            return false;
        set_state(slot_, slot_taking_shared);
        const bool taken = site_.lock.mutex.try_lock_sharable();
        set_state(slot_, taken ? slot_shared : slot_waiting);
        return taken;
    }
    set_state(slot_, slot_taking_exclusive);
    const bool taken = site_.lock.mutex.try_lock();
    set_state(slot_, taken ? slot_exclusive : slot_waiting);
    return taken;
}

namespace {

// A count in the record that this wait is part of, with the matching flag in
// its slot, undone however the wait ends: the writers that wait (readers stay
// out while there are any) and the sleepers (releasers wake them).
class Counted {
  public:
    Counted(std::atomic<std::uint32_t> *count, HolderSlot *slot, std::uint32_t flag)
        : count_(count), slot_(slot), flag_(flag) {
        if (count_ != nullptr) {
            count_->fetch_add(1);
            set_flag(slot_, flag_, true);
        }
    }
    ~Counted() {
        if (count_ != nullptr) {
            set_flag(slot_, flag_, false);
            count_->fetch_sub(1);
        }
    }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
    Counted(Counted &&) = delete;
    Counted &operator=(Counted &&) = delete;

  private:
    std::atomic<std::uint32_t> *count_;
    HolderSlot *slot_;
    std::uint32_t flag_;
};

} // namespace

void Hold::wait(const char *operation) {
    HolderRecord *record = site_.record;
    const auto start = Clock::now();
    const auto deadline = site_.timeout.count() > 0 ? start + site_.timeout : Clock::time_point::max();
    auto next_release = start + release_dead_after;
    struct Withdraw {
        HolderRecord *record;
        ~Withdraw() { wake_sleepers(record); } // readers held back by this writer may go on
        Withdraw(const Withdraw &) = delete;
        Withdraw &operator=(const Withdraw &) = delete;
        Withdraw(Withdraw &&) = delete;
        Withdraw &operator=(Withdraw &&) = delete;
    };
    const bool announce = mode_ == exclusive && record != nullptr;
    const Withdraw withdraw{announce ? record : nullptr};
    const Counted writer(announce ? &record->writers_waiting : nullptr, slot_, slot_intent);
    auto sleep = std::chrono::microseconds(50);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            throw KestrinTimeout(site_.store, operation);
        if (record != nullptr && now >= next_release) {
            release_dead(*record, site_.lock);
            next_release = now + release_dead_after;
        }
        const auto slice = std::min<Clock::duration>(sleep, deadline - now);
        sleep = std::min<std::chrono::microseconds>(sleep * 2, longest_sleep);
        if (record == nullptr) {
            std::this_thread::sleep_for(slice);
            if (try_take())
                return;
            continue;
        }
        const std::uint32_t seen = record->released.load(std::memory_order_acquire);
        {
            const Counted sleeper(&record->sleepers, slot_, slot_sleeping);
            // Tried again after counting ourselves among the sleepers: a
            // release in between either lets this try in or advances the word.
            if (try_take())
                return;
            futex_wait(record->released, seen, std::chrono::duration_cast<milliseconds>(slice) + milliseconds(1));
        }
        if (try_take())
            return;
    }
}

void Hold::release() {
    if (mode_ == shared) {
        set_state(slot_, slot_taking_shared);
        site_.lock.mutex.unlock_sharable();
    } else {
        set_state(slot_, slot_taking_exclusive);
        site_.lock.mutex.unlock();
    }
    give_back(slot_);
    wake_sleepers(site_.record);
}

ReadHold::ReadHold(const LockSite &site, const char *operation) {
    if (!Walk::active(site.store))
        hold_.emplace(site, Hold::shared, operation);
}

bool can_take(const LockSite &site, Hold::Mode mode, milliseconds bound) {
    LockSite bounded = site;
    bounded.timeout = std::max(bound, milliseconds(1));
    try {
        const Hold hold(bounded, mode, "check");
        return true;
    } catch (const KestrinTimeout &) {
        return false;
    }
}

} // namespace kestrin_detail
