// Holds of the store lock. A hold never parks in the lock's own condition
// variables: a process killed there can wedge the C library's condition
// variable for every later release. It tries the lock, and between tries
// sleeps on the holder record's futex word (or, without a record, for a
// short while), so a waiter that dies leaves nothing behind. Its wait may
// have a bound, and after a short while of waiting it releases the holds of
// dead readers.
#ifndef KESTRIN_HOLD_HPP
#define KESTRIN_HOLD_HPP

#include "kestrin.hpp"
#include "record.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace kestrin_detail {

// How long a wait lasts before it looks for dead holders, and then between
// two looks.
constexpr std::chrono::milliseconds release_dead_after{200};

// Everything a hold needs of its handle.
struct LockSite {
    Kestrin::SharedLock &lock;
    HolderRecord *record;
    const std::string &store;
    std::chrono::milliseconds timeout; // zero: no bound
};

class Hold {
  public:
    enum Mode { shared, exclusive };

    // Takes the lock in `mode`; throws KestrinTimeout naming `operation`
    // when the site's bound runs out first.
    Hold(const LockSite &site, Mode mode, const char *operation);
    ~Hold(); // NOLINT(bugprone-exception-escape): see hold.cpp
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    Hold(Hold &&) = delete;
    Hold &operator=(Hold &&) = delete;

    // Marks the start of a change to the segment: a holder that dies after
    // this is not released on its behalf. Exclusive holds only.
    void writing();

    // This hold's slot in the record, or null when it is unrecorded.
    const HolderSlot *slot() const { return slot_; }

  private:
    bool try_take();
    bool try_again_briefly();
    void wait(const char *operation);
    void release();

    LockSite site_;
    Mode mode_;
    HolderSlot *slot_ = nullptr;
};

// A shared hold, or nothing when this thread's walk of the same store
// already holds the lock.
class ReadHold {
  public:
    ReadHold(const LockSite &site, const char *operation);
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;
    ReadHold(ReadHold &&) = delete;
    ReadHold &operator=(ReadHold &&) = delete;
    ~ReadHold() = default;

    const HolderSlot *slot() const { return hold_ ? hold_->slot() : nullptr; }

  private:
    std::optional<Hold> hold_;
};

// Tries the lock in `mode` within `bound` and releases it at once.
bool can_take(const LockSite &site, Hold::Mode mode, std::chrono::milliseconds bound);

} // namespace kestrin_detail

#endif
