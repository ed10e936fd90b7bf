// kestrin.hpp: a key/value store in POSIX shared memory, shared by the
// processes of one host, with no server process.
//
// A store is one named shared-memory segment formatted by Boost.Interprocess.
// Every process that constructs a Kestrin handle for the same name works on
// the same entries, directly in the shared mapping. Keys are byte strings of
// 0 to 65535 bytes without NUL; values are byte strings of any content.
//
// Caveats, read them before you rely on the store:
//
//  - Dead holders. The store lock lives in the segment. A thread that dies
//    holding it shared (killed inside get or an ls callback), or while it
//    waits for it, is released on its behalf by the next process that has
//    waited about 0.2 s (its hold is recorded in the store's holder record,
//    with a robust mutex that tells its death in any pid namespace). A
//    thread that dies while it CHANGES the store (inside set, rm or a
//    commit) is not: the segment may be half-changed. The lock then stays
//    taken until an operator has dumped the store without the lock
//    (walk_unlocked, `kestrin dump --unlocked`) and released it
//    (release_dead_writers, `kestrin release`) or removed and reloaded it.
//    Give handles a bound (KestrinOptions::timeout) to see such a store
//    as a KestrinTimeout instead of waiting for ever.
//  - What still wedges a store: a process killed in the nanoseconds inside
//    the lock's own internal mutex; a hold taken by a process built without
//    the holder record (it parks in the lock's condition variables, and a
//    kill there can make the next release block inside the C library); a
//    store too small for the record (about 5 KiB), whose holds are not
//    recorded; more than 64 threads holding the lock at once (the rest go
//    unrecorded).
//  - Readers and waiting writers. A waiting writer keeps new readers of this
//    build out, so writers are not starved. Waits sleep in the kernel and
//    are woken by releases; a release by a process built without the holder
//    record is seen within 20 ms.
//  - Fixed capacity. The segment's size is fixed when it is created and never
//    grows. A write that does not fit raises boost::interprocess::bad_alloc
//    and leaves the store as it was. Part of the size goes to bookkeeping.
//  - Same build on every side. The segment holds the in-memory layout of the
//    Boost types below. Every process that shares a store must be built
//    against the same Boost release for the same ABI and data model; a
//    32-bit and a 64-bit process cannot share a store.
//  - One host. Shared memory does not leave the machine.
//  - Not re-entrant. The store lock is never taken twice by one thread. Inside
//    an ls callback or a view, reads of the same store reuse the hold and
//    writes raise std::logic_error (see ls and view); inside a transaction,
//    reads of the same store use the transaction's hold and see its writes,
//    and writes through the handle raise std::logic_error (see update).
//  - Transactions stop the world. A transaction's function runs while every
//    other process that uses the store waits, and one that takes the locks of
//    two stores in different orders in two processes deadlocks them both.
//  - Views and values handed out as std::string_view point into the shared
//    segment: they are valid only while the view or transaction that gave
//    them out lives.
//  - Memory is committed at creation. A new store's whole size is reserved
//    in /dev/shm when it is created (so a full /dev/shm fails there, not
//    with SIGBUS in a later write); creating a store of N bytes costs N
//    bytes of memory at once, and the time to reserve them (0.3 s for 1 GiB here).
//
// Implementation notes:
//
//  - Names are looked up with the segment's find_no_lock, without the name
//    index's own mutex: every change to the index is made under the store
//    lock held exclusively (the lock object's creation excepted, which no
//    constructed handle can race), so the store lock held in either mode
//    already guards every look-up. _get therefore still needs its caller to
//    hold the store lock, and a process that also takes the index mutex for
//    its look-ups shares a store with this one without harm.
//  - A transaction keeps its writes in process memory while its function
//    runs, so a holder that dies there has changed nothing in the segment.
//    Its commit first gets every block it needs (a new entry for each new
//    key, a right-sized block for each value that does not fit its entry);
//    if one cannot be had, the new entries are removed and the blocks given
//    back, and the store is as it was. Only then are existing entries changed,
//    by steps that cannot fail: a copy within an entry's capacity, a swap of
//    pointers, a removal. So room for the new values is needed before the
//    old ones are given back: a transaction that removes a large entry to
//    make room for another may still find none.
//
// Errors are exceptions and pass to the caller unchanged: those of
// Boost.Interprocess (interprocess_exception, bad_alloc, lock_exception), of
// the standard library (std::regex_error, std::bad_function_call,
// std::length_error, std::invalid_argument, std::out_of_range,
// std::logic_error, std::bad_alloc) and KestrinAccessError for what a
// read-only handle may not do.
#ifndef KESTRIN_HPP
#define KESTRIN_HPP

#include <boost/container/string.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_upgradable_mutex.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#define KESTRIN_API __attribute__((visibility("default")))

// The segment type of every store: the stock managed shared-memory segment
// (char names, best-fit allocator, process-shared mutexes, offset pointers,
// intrusive-set name index).
using Segment = boost::interprocess::managed_shared_memory;

// An allocator of characters from a store's segment.
using SegmentAllocator = boost::interprocess::allocator<char, Segment::segment_manager>;

// The type of one entry: a string whose characters live in the segment.
using SegmentString = boost::container::basic_string<char, std::char_traits<char>, SegmentAllocator>;

// The access type of a handle. ReadWrite (43) may write and remove the
// store; every other value, ReadOnly among them, may only read and list.
// Its underlying type is fixed, so that any int value is a valid access type.
enum KestrinAccessType : int { ReadOnly = 0, ReadWrite = 43 };

// Raised when a read-only handle is asked for what only a read-write handle
// may do: opening a store that has no lock object yet ("not ready"),
// remove, set, rm, the one-call writes and update. Raised before any lock is
// taken and before anything in the segment changes. what() names the store
// and the refused operation.
class KESTRIN_API KestrinAccessError : public std::runtime_error {
  public:
    KestrinAccessError(const std::string &store, const std::string &operation, const std::string &reason);
    // The store name as given to the handle.
    const std::string &store() const noexcept { return store_; }
    // The refused operation: "open", "remove", "set", "rm", "add", "update"
    // or "release".
    const std::string &operation() const noexcept { return operation_; }

  private:
    std::string store_;
    std::string operation_;
};

// Raised when a bounded wait for the store lock (KestrinOptions::timeout)
// runs out. Nothing has changed. The holder may be slow, or may have died
// holding the lock: `kestrin check` tells which. what() names the store and
// the operation.
class KESTRIN_API KestrinTimeout : public std::runtime_error {
  public:
    KestrinTimeout(const std::string &store, const std::string &operation);
    const std::string &store() const noexcept { return store_; }
    // The operation that waited: "get", "set", "rm", "ls", "stat", "check"...
    const std::string &operation() const noexcept { return operation_; }

  private:
    std::string store_;
    std::string operation_;
};

// How a handle opens its store and waits for its lock.
struct KestrinOptions {
    // The longest wait for the store lock, per operation. Zero (the default)
    // waits without bound.
    std::chrono::milliseconds timeout{0};
    // Permission bits of a new store's segment and semaphore (the umask does
    // not narrow them). A process needs write permission to open a store at
    // all, read-only handles included: 0600 keeps a store to its owner, 0660
    // to a group.
    unsigned int mode = 0644;
};

// One holder of the store lock as the store's holder record knows it.
struct KestrinHolder {
    enum Mode : int {
        Shared,    // reading: get, ls, a view
        Exclusive, // writing, but the segment is not being changed yet
        Writing,   // changing the segment: set, rm, a commit
        Unknown    // between taking or releasing the lock and recording it
    };
    Mode mode;
    std::uint32_t pid;  // its process id, in its own pid namespace
    std::uint32_t tid;  // its thread id, in its own pid namespace
    std::int64_t since; // when it took the lock, seconds since the epoch
    bool alive;         // false when its thread has died
};

// What check() finds.
struct KestrinLockReport {
    bool shared;                        // the lock could be had shared
    bool exclusive;                     // the lock could be had exclusively
    bool recorded;                      // the store has a holder record
    std::vector<KestrinHolder> holders; // the holders the record knows of
};

// What stat() reports of a store.
struct KestrinStats {
    std::size_t size;                   // length of the segment in bytes
    std::size_t free_bytes;             // bytes the segment's allocator has free
    std::size_t entries;                // number of entries (the lock object not counted)
    std::size_t value_bytes;            // sum of the lengths of all values
    std::vector<KestrinHolder> holders; // holders of the lock besides this call
};

namespace kestrin_detail {
class EntryName;
struct LockSite;
struct Pending;
} // namespace kestrin_detail

// A handle on one named store. Not copyable and not movable: it owns a
// mapping of the segment and an open semaphore. Every call that takes a key
// takes it as a std::string, a std::string_view or a C string alike. After
// construction no call changes the handle, so threads may share one; destroy
// it only when no other thread uses it. Destruction closes the semaphore and unmaps the segment; the
// store and its entries stay until remove().
class KESTRIN_API Kestrin {
  public:
    // The lock object, stored once in each segment under "__magic__". Its
    // mutex is the store lock: shared for reads and listings, exclusive for
    // writes.
    struct SharedLock {
        boost::interprocess::interprocess_upgradable_mutex mutex;
    };

    // The named semaphore created beside every store (count 1; the library
    // never waits on it, posts it or unlinks it).
    using StoreSemaphore = boost::interprocess::named_semaphore;

    // Opens the store `name` ("x", "/x" and "//x" are one store), creating
    // its segment of `size` bytes and its semaphore when absent. A new
    // segment's memory is reserved at once, and it becomes visible to other
    // processes only when it is formatted (and, for a read-write handle,
    // holds its lock object). A read-write handle creates the lock object
    // when the segment has none.
    // Throws std::invalid_argument for a name with a NUL byte;
    // interprocess_exception: size_error when `size` is below the segment
    // library's minimum (also for an existing store), name_too_long for a
    // name over 251 bytes, out_of_space_error when /dev/shm has no room for
    // the new segment, the system's error when the segment or semaphore
    // cannot be created, opened or mapped, corrupted_error when the segment
    // is damaged or still not formatted after 2 seconds (its creator died:
    // remove it by name); boost::interprocess::bad_alloc when the lock object
    // does not fit; std::runtime_error when "__magic__" holds something else;
    // KestrinAccessError when the handle is read-only and the store has no
    // lock object yet (the segment stays, formatted and empty). A constructor
    // that fails removes what it created, but for that last case. Takes no
    // store lock. An existing segment keeps its length and permissions.
    Kestrin(std::string name, unsigned int size, KestrinAccessType access);
    Kestrin(std::string name, unsigned int size, KestrinAccessType access, const KestrinOptions &options);
    Kestrin(const Kestrin &) = delete;
    Kestrin &operator=(const Kestrin &) = delete;
    Kestrin(Kestrin &&) = delete;
    Kestrin &operator=(Kestrin &&) = delete;
    ~Kestrin() = default;

    // True when the handle was opened with ReadWrite (43). No lock.
    bool is_rw();

    // Unlinks the store's segment by name. Handles that have it mapped keep
    // working on it; the next constructor makes a new, empty store. The
    // semaphore stays. Returns false when nothing could be unlinked. Throws
    // KestrinAccessError on a read-only handle. No lock.
    bool remove();

    // Unlinks the segment of the store `name` without opening it: the way
    // out for a store that cannot be opened (not formatted, damaged, a
    // foreign lock object) or whose lock is stuck. The semaphore stays.
    // Returns false when nothing could be unlinked. No lock.
    static bool remove(const std::string &name);

    // Stores `value` (all its bytes) under `key`. Only the key's bytes before
    // its first NUL name the entry. Returns true when the key was new, false
    // when its value was replaced. A failed set leaves the store as it was.
    // Throws KestrinAccessError on a read-only handle; std::length_error for
    // a name over 65535 bytes; std::invalid_argument for "__magic__";
    // boost::interprocess::bad_alloc when the segment has no room;
    // std::logic_error inside an ls callback, a view or a transaction of the
    // same store. Takes the store lock exclusively.
    bool set(std::string &key, std::string value);
    bool set(const std::string &key, std::string value);
    // The view form copies the value only into the segment.
    bool set(std::string_view key, std::string_view value);
    bool set(const char *key, const std::string &value) { return set(std::string_view(key), std::string_view(value)); }

    // Returns a copy of the value under `key`, or the empty string when the
    // key is absent (use fetch to tell the two apart). Takes the store lock
    // shared; inside an ls callback or a view of the same store it reads
    // under that hold, and inside a transaction under the transaction's hold,
    // seeing the transaction's writes.
    std::string get(std::string &key);
    std::string get(const std::string &key);
    std::string get(std::string_view key);
    std::string get(const char *key) { return get(std::string_view(key)); }

    // As get, but takes no lock: the caller must hold the store lock, in
    // either mode, for the whole call (as get and ls do).
    std::string _get(std::string &key);
    std::string _get(const std::string &key);
    std::string _get(std::string_view key);
    std::string _get(const char *key) { return _get(std::string_view(key)); }

    // Removes the entry under `key`. Returns true when one was removed, false
    // when the key was absent. Throws KestrinAccessError on a read-only
    // handle; std::invalid_argument for "__magic__"; std::logic_error inside
    // an ls callback, a view or a transaction of the same store. Takes the
    // store lock exclusively.
    bool rm(std::string &key);
    bool rm(const std::string &key);
    bool rm(std::string_view key);
    bool rm(const char *key) { return rm(std::string_view(key)); }

    // Calls `callback(key, value)` for every entry whose key `pattern` (an
    // ECMAScript regular expression) matches whole, in name order: shorter
    // keys first, then bytewise as unsigned values. The empty pattern lists
    // every entry. The callback runs on the calling thread while the store
    // lock is held shared, so writers in every process wait for the walk;
    // the walk sees the store as it stood when it began. Inside the callback,
    // get, _get, fetch, stat and ls on the same store (through any handle of
    // this process) read under the walk's hold without taking the lock again,
    // and set and rm raise std::logic_error at once instead of deadlocking.
    // A pattern is refused before the lock (std::regex_error) when it is over
    // 4096 bytes or nests groups over 64 deep. Each key's match may take at
    // most 100000 + 64 * (key length + 1) * (pattern length + 1) steps (a
    // step is one look at a byte of the key), and the stack the thread has
    // left; beyond either it raises std::regex_error (error_complexity,
    // error_stack) after releasing the lock. So a walk lasts at most the sum
    // of those bounds over its keys, plus its callbacks.
    // Inside a transaction of the same store it lists under the transaction's
    // hold, with the transaction's writes.
    // Throws std::regex_error for an invalid pattern (before any lock);
    // std::bad_function_call for an empty callback with an entry to report;
    // whatever the callback throws, after releasing the lock.
    void ls(std::function<void(std::string, std::string)> callback, const std::string &pattern = "");

    // Returns the value under `key`, or no value when the key is absent, in
    // one shared hold. Takes the store lock shared (or the hold of the ls
    // callback, view or transaction it runs inside, as get does).
    std::optional<std::string> fetch(const std::string &key);
    std::optional<std::string> fetch(std::string_view key);
    std::optional<std::string> fetch(const char *key) { return fetch(std::string_view(key)); }

    // Reports the segment's size and free bytes and the number and total
    // value length of the entries, in one shared hold. Takes the store lock
    // shared (or the walk's hold inside an ls callback).
    KestrinStats stat();

    // True when a store segment named `name` exists. Creates nothing. No lock.
    static bool exists(const std::string &name);

    class View;
    class Txn;
    // What a listing of a view or a transaction calls for each entry: the key
    // and the value, valid until the view or transaction ends.
    using Visitor = std::function<void(std::string_view key, std::string_view value)>;

    // Runs `fn` with a view of the store: every read through the view sees
    // the store at one moment, and no value is copied. Takes the store lock
    // shared for the whole call (or reuses the hold of the ls callback, view
    // or transaction it runs inside; in a transaction the view sees the
    // transaction's writes). Inside `fn`, writes to the same store raise
    // std::logic_error. Throws whatever `fn` throws, after releasing the lock;
    // std::bad_function_call for an empty `fn`.
    void view(const std::function<void(View &)> &fn);

    // Runs `fn` as a write transaction: its writes reach the store together
    // when `fn` returns, and other processes see all of them or none. Reads
    // through the transaction see its own writes. When `fn` throws, or a
    // write finds no room (boost::interprocess::bad_alloc, raised when `fn`
    // has returned), or anything else fails, the store is left exactly as it
    // was and the exception reaches the caller. `fn` runs before anything in
    // the segment changes. Inside `fn`, the handle's reads of the same store
    // (get, _get, fetch, ls, view) read under the transaction's hold and see
    // its writes; the handle's writes (set, rm, update and the one-call forms
    // below) raise std::logic_error. Throws KestrinAccessError on a read-only
    // handle; std::logic_error inside an ls callback, a view or a transaction
    // of the same store; std::bad_function_call for an empty `fn`. Takes the
    // store lock exclusively for the whole call.
    void update(const std::function<void(Txn &)> &fn);

    // Stores `value` under `key` only when the key is absent. Returns true
    // when it did, false (writing nothing) when the key exists. Throws as set
    // does. Takes the store lock exclusively, once.
    bool set_if_absent(std::string_view key, std::string_view value);

    // Replaces the value under `key` by `desired` only when it is exactly
    // `expected`. Returns true when it did, false (writing nothing) when the
    // key is absent or holds another value. Throws as set does. Takes the
    // store lock exclusively, once.
    bool compare_and_set(std::string_view key, std::string_view expected, std::string_view desired);

    // Adds `delta` to the counter under `key`, kept as decimal text ("-12"),
    // and returns the new count; an absent key counts as 0. Throws
    // std::invalid_argument when the value is not a decimal integer that a
    // long long holds, std::out_of_range when the sum overflows (both writing
    // nothing), and otherwise as set does. Takes the store lock exclusively,
    // once.
    long long add(std::string_view key, long long delta = 1);

    // Tries, each within `bound`, to take the store lock shared and then
    // exclusively, releasing each at once, and lists the holders the
    // holder record knows of. While it waits it releases the holds of dead
    // readers, as every wait does. Throws std::logic_error inside an ls
    // callback of the same store. Changes nothing in the store.
    KestrinLockReport check(std::chrono::milliseconds bound);

    // The operator's way out of a writer that died while it changed the
    // segment: releases, on its behalf, the exclusive hold of every recorded
    // writer whose thread has died in the middle of a change, and of every
    // holder that died in the instant between taking the lock and recording
    // it. The segment may be half-changed: dump the store with
    // walk_unlocked (`kestrin dump --unlocked`) first, then remove and load
    // it, or release and go on at your own risk. Returns the number of holds
    // released. Read-write handles only (KestrinAccessError otherwise).
    // Throws interprocess_exception (lock_error) when the dead writer still
    // holds the segment's index mutex; one that died inside the allocator
    // holds its mutex, which cannot be seen, and the next allocation then
    // waits for ever: after a release, prefer remove and load.
    std::size_t release_dead_writers();

    // Calls `callback(key, value)` for every entry of the store `name`, in
    // name order, WITHOUT the store lock or any internal lock, through a
    // read-only mapping of its own, and returns the segment's size. It checks
    // every element it reads: a name, a value or a link outside the segment,
    // or more elements than the segment can hold, stops the walk with
    // std::runtime_error ("damaged"). For getting the data out of a store
    // whose lock is stuck. While a writer is alive the walk may see a change
    // half made, and a segment damaged beyond these checks can still make it
    // fault or spin: `kestrin dump --unlocked` runs it in a child process for
    // that reason. Prefer ls.
    static std::size_t walk_unlocked(const std::string &name,
                                     const std::function<void(const std::string &, const std::string &)> &callback);

  private:
    struct Opening;
    Kestrin(std::string name, unsigned int size, KestrinAccessType access, const KestrinOptions &options,
            Opening &&opening);

    std::string name;
    Segment segment;
    StoreSemaphore semaphore;
    bool lock_created;
    SegmentAllocator allocator;
    KestrinAccessType access;
    SharedLock *lock;
    // Beyond the members above, which every build of a handle shares: the
    // handle's wait bound and its store's holder record (null when the store
    // has none).
    KestrinOptions options;
    void *record;

    // What a hold of this handle's store lock needs.
    kestrin_detail::LockSite lock_site();
    // The bodies of the key operations for a key given either way.
    bool put(const kestrin_detail::EntryName &key, std::string_view value);
    std::optional<std::string_view> look_up(const kestrin_detail::EntryName &key);
    bool erase(const kestrin_detail::EntryName &key);
};

// A view of a store, handed to the function that Kestrin::view runs. Every
// call reads under the view's hold, takes no lock and copies nothing unless
// it says so. Use it only on the thread that runs the function and only while
// the function runs.
class KESTRIN_API Kestrin::View {
  public:
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    View(View &&) = delete;
    View &operator=(View &&) = delete;
    ~View() = default;

    // The value under `key`, pointing into the segment (or into the
    // transaction the view runs in), or no value when the key is absent.
    std::optional<std::string_view> find(std::string_view key) const;

    // A copy of the value under `key`, or no value when the key is absent.
    std::optional<std::string> get(std::string_view key) const;

    // Calls `callback(key, value)` for every entry whose key `pattern`
    // matches, in name order, as Kestrin::ls does, without copying. Writes to
    // the same store inside the callback raise std::logic_error. Throws
    // std::regex_error for an invalid pattern; whatever the callback throws.
    void ls(const Visitor &callback, const std::string &pattern = "") const;

  private:
    friend class Kestrin;
    explicit View(Kestrin &store) : store_(store) {}
    Kestrin &store_;
};

// A write transaction, handed to the function that Kestrin::update runs. Its
// writes are kept aside and reach the segment together when the function
// returns; its reads see them. Use it only on the thread that runs the
// function and only while the function runs.
class KESTRIN_API Kestrin::Txn {
  public:
    Txn(const Txn &) = delete;
    Txn &operator=(const Txn &) = delete;
    Txn(Txn &&) = delete;
    Txn &operator=(Txn &&) = delete;
    ~Txn() = default;

    // The value under `key` as the transaction sees it, or no value when the
    // key is absent. The view points into the segment or into the
    // transaction's own copy, and stays valid until the transaction writes
    // `key` again or ends.
    std::optional<std::string_view> find(std::string_view key) const;

    // A copy of the value under `key`, or no value when the key is absent.
    std::optional<std::string> get(std::string_view key) const;

    // Lists as View::ls does, with the transaction's writes. Writes inside
    // the callback raise std::logic_error.
    void ls(const Visitor &callback, const std::string &pattern = "") const;

    // Writes `value` under `key` when the transaction commits; returns true
    // when the key is new to the transaction's view of the store. Throws
    // std::length_error for a name over 65535 bytes, std::invalid_argument
    // for "__magic__", std::logic_error inside a view or ls callback of the
    // same store, std::bad_alloc when the process has no memory for the copy
    // (each leaving the transaction as it was).
    bool set(std::string_view key, std::string_view value);

    // Removes the entry under `key` when the transaction commits; returns
    // true when the key was present in the transaction's view. Throws as set
    // does.
    bool rm(std::string_view key);

  private:
    friend class Kestrin;
    Txn(Kestrin &store, kestrin_detail::Pending &pending) : store_(store), pending_(pending) {}
    Kestrin &store_;
    kestrin_detail::Pending &pending_;
};

#endif
