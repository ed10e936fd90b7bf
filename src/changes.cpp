// Change counts and the waits on them.
#include "changes.hpp"
#include "entry.hpp"
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace kestrin_detail;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t count_mask = 0x7fffffff;

// Advances the count of `word` and clears its sleepers' bit; true when the
// bit was set. A waiter that sets the bit between the two steps has seen the
// new count, and at worst wakes once for nothing.
bool advance(std::atomic<std::uint32_t> &word) {
    if ((word.fetch_add(2) & sleeper_bit) == 0)
        return false;
    word.fetch_and(~sleeper_bit);
    return true;
}

void wake_all(std::atomic<std::uint32_t> &word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// A wait's end. A timeout beyond what the clock holds waits as long as it can.
Clock::time_point deadline_of(milliseconds timeout) {
    const auto now = Clock::now();
    if (timeout.count() <= 0)
        return now;
    if (timeout >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

// Sleeps on `word` while it holds `seen` (a count without the sleepers'
// bit), at most until `deadline`. Sets the bit first, so that the next
// writer wakes it; returns early, without sleeping, when the word moved.
void sleep_on(std::atomic<std::uint32_t> &word, std::uint32_t seen, Clock::time_point deadline) {
    std::uint32_t expected = seen;
    if (!word.compare_exchange_strong(expected, seen | sleeper_bit) && expected != (seen | sleeper_bit))
        return;
    // One sleep is at most an hour, so that its timespec fits a 32-bit time_t.
    const auto left = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::hours(1));
    if (left <= Clock::duration::zero())
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, seen | sleeper_bit, &timeout, nullptr,
              0);
}

// True when one of the bucket's writes from count `from` to count `to`
// (exclusive) may have been of the key with hash `hash`: its hash is in the
// bucket's history, or the history no longer reaches back to `from`.
bool concerns(const HolderRecord &record, std::uint32_t bucket, std::uint32_t hash, std::uint32_t from,
              std::uint32_t to) {
    if (((to - from) & count_mask) >= change_history)
        return true;
    bool found = false;
    for (std::uint32_t n = from; n != to; n = (n + 1) & count_mask)
        found = found || record.bucket_keys[bucket][n % change_history].load(std::memory_order_relaxed) == hash;
    // The history read is good only if no write overwrote it meanwhile.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint32_t now = count_of(record.bucket_changes[bucket].load(std::memory_order_relaxed));
    return found || ((now - from) & count_mask) >= change_history;
}

// The digests of a store without counts: FNV-1a over lengths and bytes.
struct Digest {
    std::uint64_t value = 14695981039346656037ULL;
    void add(std::string_view bytes) {
        const std::uint64_t size = bytes.size();
        for (int i = 0; i < 8; ++i)
            mix(static_cast<unsigned char>(size >> (8 * i)));
        for (const char c : bytes)
            mix(static_cast<unsigned char>(c));
    }
    void mix(unsigned char c) {
        value ^= c;
        value *= 1099511628211ULL;
    }
};

// Without counts: looks every 1 to 50 ms until `done` holds or the deadline.
KestrinWait poll_until(const std::function<bool()> &done, Clock::time_point deadline) {
    auto pause = milliseconds(1);
    for (;;) {
        if (done())
            return KestrinWait::Changed;
        const auto now = Clock::now();
        if (now >= deadline)
            return KestrinWait::TimedOut;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, milliseconds(50));
    }
}

} // namespace

namespace kestrin_detail {

void note_changes(HolderRecord *record, const std::string_view *names, std::size_t count) {
    if (record == nullptr || count == 0)
        return;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t hash = key_hash(names[i]);
        const std::uint32_t bucket = bucket_of(hash);
        std::atomic<std::uint32_t> &word = record->bucket_changes[bucket];
        // Only writers, who hold the lock exclusively, move the count.
        const std::uint32_t n = count_of(word.load(std::memory_order_relaxed));
        record->bucket_keys[bucket][n % change_history].store(hash, std::memory_order_relaxed);
        if (advance(word))
            wake_all(word);
    }
    if (advance(record->changes))
        wake_all(record->changes);
}

} // namespace kestrin_detail

std::uint64_t Kestrin::digest() {
    Digest d;
    view([&](View &v) {
        v.ls([&](std::string_view key, std::string_view value) {
            d.add(key);
            d.add(value);
        });
    });
    return d.value;
}

std::uint64_t Kestrin::digest(std::string_view key) {
    const EntryName entry(key);
    const ReadHold hold(lock_site(), "changes");
    const auto value = look_up(entry);
    Digest d;
    d.mix(value ? 1 : 0);
    if (value)
        d.add(*value);
    return d.value;
}

std::uint64_t Kestrin::changes() {
    auto *counts = static_cast<HolderRecord *>(record);
    if (counts == nullptr)
        return digest();
    return count_of(counts->changes.load(std::memory_order_acquire));
}

std::uint64_t Kestrin::changes(std::string_view key) {
    auto *counts = static_cast<HolderRecord *>(record);
    if (counts == nullptr)
        return digest(key);
    const EntryName entry(key);
    return count_of(counts->bucket_changes[bucket_of(key_hash(entry.view()))].load(std::memory_order_acquire));
}

KestrinWait Kestrin::wait(std::uint64_t since, std::chrono::milliseconds timeout) {
    refuse_nested(name, "wait");
    const auto deadline = deadline_of(timeout);
    auto *counts = static_cast<HolderRecord *>(record);
    if (counts == nullptr)
        return poll_until([&] { return digest() != since; }, deadline);
    const auto point = static_cast<std::uint32_t>(since);
    for (;;) {
        if (count_of(counts->changes.load(std::memory_order_acquire)) != point)
            return KestrinWait::Changed;
        if (Clock::now() >= deadline)
            return KestrinWait::TimedOut;
        sleep_on(counts->changes, point << 1, deadline);
    }
}

KestrinWait Kestrin::wait(std::string_view key, std::uint64_t since, std::chrono::milliseconds timeout) {
    return wait_from(key, since, timeout);
}

KestrinWait Kestrin::wait_from(std::string_view key, std::uint64_t &since, std::chrono::milliseconds timeout) {
    refuse_nested(name, "wait");
    const auto deadline = deadline_of(timeout);
    const EntryName entry(key);
    auto *counts = static_cast<HolderRecord *>(record);
    if (counts == nullptr) {
        const std::uint64_t from = since;
        return poll_until(
            [&] {
                since = digest(entry.view());
                return since != from;
            },
            deadline);
    }
    const std::uint32_t hash = key_hash(entry.view());
    const std::uint32_t bucket = bucket_of(hash);
    std::atomic<std::uint32_t> &word = counts->bucket_changes[bucket];
    auto point = static_cast<std::uint32_t>(since);
    for (;;) {
        const std::uint32_t now = count_of(word.load(std::memory_order_acquire));
        if (now != point) {
            const bool changed = concerns(*counts, bucket, hash, point, now);
            point = now; // past writes of other keys, or past the change
            since = point;
            if (changed)
                return KestrinWait::Changed;
            continue;
        }
        if (Clock::now() >= deadline)
            return KestrinWait::TimedOut;
        sleep_on(word, point << 1, deadline);
    }
}

KestrinWait Kestrin::wait_for(std::string_view key, KestrinKeyState state, std::chrono::milliseconds timeout) {
    refuse_nested(name, "wait");
    const auto deadline = deadline_of(timeout);
    const EntryName entry(key);
    const auto in_state = [&] {
        const ReadHold hold(lock_site(), "wait");
        return look_up(entry).has_value() == (state == KestrinKeyState::Present);
    };
    auto *counts = static_cast<HolderRecord *>(record);
    if (counts == nullptr)
        return poll_until(in_state, deadline);
    const std::uint32_t hash = key_hash(entry.view());
    const std::uint32_t bucket = bucket_of(hash);
    std::atomic<std::uint32_t> &word = counts->bucket_changes[bucket];
    // The point is taken before the look, so that a write after the look
    // moves the count and is looked at again.
    std::uint32_t point = count_of(word.load(std::memory_order_acquire));
    bool look = true;
    for (;;) {
        if (look && in_state())
            return KestrinWait::Changed;
        if (Clock::now() >= deadline)
            // A last look, for a write by a process without the counts.
            return !look && in_state() ? KestrinWait::Changed : KestrinWait::TimedOut;
        sleep_on(word, point << 1, deadline);
        const std::uint32_t now = count_of(word.load(std::memory_order_acquire));
        look = now != point && concerns(*counts, bucket, hash, point, now);
        point = now;
    }
}
