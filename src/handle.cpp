// The store handle: opening or creating a store, its access type, unlinking,
// and the state of its lock.
#include "entry.hpp"
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "open.hpp"
#include "record.hpp"
#include "walk.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace bip = boost::interprocess;
using namespace kestrin_detail;

// What a constructor has created so far, unlinked again if it fails.
struct Kestrin::Opening {
    bool segment_created = false;
    bool semaphore_created = false;
    // Stays false until the constructor has succeeded or chosen to leave the objects in place;
    // while it is false, the destructor unlinks whatever is flagged as created.
    bool keep = false;
    std::string store; // a copy: the handle's name is gone when a constructor fails

    Opening() = default;
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;
    Opening(Opening &&) = delete;
    Opening &operator=(Opening &&) = delete;
    ~Opening() {
        // Only objects flagged by this constructor are unlinked, so a failed open of an existing
        // store leaves that store alone.
        if (!keep && (segment_created || semaphore_created))
            unlink_objects(store, segment_created, semaphore_created);
    }
};

namespace {

// Called while the semaphore member is being initialized: open_semaphore has to run before the
// open_only constructor looks the name up.
const char *semaphore_name(const std::string &store, const KestrinOptions &options, bool &created) {
    created = open_semaphore(store, options);
    return store.c_str();
}

} // namespace

KestrinAccessError::KestrinAccessError(const std::string &store, const std::string &operation,
                                       const std::string &reason)
    : std::runtime_error(store_message(store, operation + " refused: " + reason)), store_(store),
      operation_(operation) {}

KestrinTimeout::KestrinTimeout(const std::string &store, const std::string &operation)
    : std::runtime_error(store_message(store, operation + " timed out waiting for the store lock; a holder may "
                                                          "have died (see kestrin check)")),
      store_(store), operation_(operation) {}

// The temporary Opening lives until the delegated constructor returns or throws, so its destructor
// runs after the members of a failed handle are gone.
Kestrin::Kestrin(std::string store_name, unsigned int size, KestrinAccessType access_type)
    : Kestrin(std::move(store_name), size, access_type, KestrinOptions{}, Opening{}) {}

Kestrin::Kestrin(std::string store_name, unsigned int size, KestrinAccessType access_type, const KestrinOptions &opts)
    : Kestrin(std::move(store_name), size, access_type, opts, Opening{}) {}

// The comma expression copies the name into `opening` before open_segment can throw. The later
// initializers read the segment and its created flag, so the segment must be initialized before
// them.
Kestrin::Kestrin(std::string store_name, unsigned int size, KestrinAccessType access_type, const KestrinOptions &opts,
                 Opening &&opening)
    : name(std::move(store_name)),
      segment(open_segment((opening.store = name), size, opts, access_type == ReadWrite, opening.segment_created)),
      semaphore(bip::open_only, semaphore_name(name, opts, opening.semaphore_created)),
      lock_created(opening.segment_created && access_type == ReadWrite), allocator(segment.get_segment_manager()),
      access(access_type), lock(nullptr), options(opts), record(nullptr) {
    // Looked up as bytes, so that an object of another type under the name
    // is measured instead of trusted; found, and made when missing, under
    // one hold of the index mutex, so no other handle can make it between.
    std::pair<char *, std::size_t> found{nullptr, 0};
    // Stays null when the lock object is missing or has the wrong size; holds then go unrecorded.
    HolderRecord *holders = nullptr;
    under_index(segment, name, [&] {
        found = segment.find<char>(lock_name);
        if (found.first == nullptr && is_rw()) {
            segment.construct<SharedLock>(lock_name)();
            lock_created = true;
            // Looked up again as bytes, so that a lock just made passes the same size test as one
            // found.
            found = segment.find<char>(lock_name);
        }
        if (found.first != nullptr && found.second == sizeof(SharedLock))
            holders = find_record(segment, is_rw());
    });
    if (found.first == nullptr) {
        // Set before the throw: a read-only handle that finds no lock unlinks nothing, while the
        // failures below still undo what was created.
        opening.keep = true;
        throw KestrinAccessError(name, "open", "the store is not ready (no lock object) and the handle is read-only");
    }
    if (found.second != sizeof(SharedLock))
        throw std::runtime_error(
            store_message(name, "open failed: \"__magic__\" is not a lock object of this build (a store of another "
                                "build?)"));
    lock = reinterpret_cast<SharedLock *>(found.first);
    if (holders != nullptr) {
        // The first handle to find the field empty fills it; after that, the object found under
        // the name must be the recorded one.
        if (holders->lock_object == nullptr)
            holders->lock_object = lock;
        else if (holders->lock_object.get() != lock)
            throw std::runtime_error(store_message(name, "open failed: \"__magic__\" is not the store's lock object"));
    }
    record = holders;
    opening.keep = true;
}

bool Kestrin::is_rw() { return access == ReadWrite; }

bool Kestrin::remove() {
    if (!is_rw())
        throw KestrinAccessError(name, "remove", "read-only handle");
    return remove(name);
}

// Unlinks the name only: processes that have the store mapped keep using it. False also when there
// is no such store.
bool Kestrin::remove(const std::string &name) { return ::shm_unlink(object_name(name).c_str()) == 0; }

bool Kestrin::exists(const std::string &name) {
    const int fd = ::shm_open(object_name(name).c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Permission denied means that the object is there but closed to this user, so it counts as
    // existing; other errors, such as ENOENT, do not.
    return errno == EACCES;
}

// Each probe waits up to `bound` (at least 1 ms), so a call may last about twice that. A probe
// longer than release_dead_after also releases dead holders while it waits: with 500 ms, after
// about 200 and 400 ms.
KestrinLockReport Kestrin::check(std::chrono::milliseconds bound) {
    refuse_nested(name, "check");
    auto *holders_record = static_cast<HolderRecord *>(record);
    const LockSite site{*lock, holders_record, name, bound};
    KestrinLockReport report{};
    report.recorded = holders_record != nullptr;
    report.shared = can_take(site, Hold::shared, bound);
    report.exclusive = can_take(site, Hold::exclusive, bound);
    if (holders_record != nullptr) {
        release_dead(*holders_record, *lock);
        // Null, where stat passes its own slot: both probes have given theirs back by now.
        report.holders = holders(*holders_record, nullptr);
    }
    return report;
}

std::size_t Kestrin::release_dead_writers() {
    if (!is_rw())
        throw KestrinAccessError(name, "release", "read-only handle");
    auto *holders_record = static_cast<HolderRecord *>(record);
    if (holders_record == nullptr)
        return 0;
    // A writer that died inside a change to the name index still holds the
    // index mutex; releasing its store lock would only move the wait there.
    under_index(segment, name, [] {});
    // Qualified because the plain name would find this member function, which takes no arguments.
    const std::size_t released = kestrin_detail::release_dead_writers(*holders_record, *lock);
    return released;
}
