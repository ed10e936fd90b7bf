// The store handle: opening or creating a store, its access type, unlinking.
#include "kestrin.hpp"
#include "names.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace bip = boost::interprocess;
using kestrin_detail::lock_name;
using kestrin_detail::store_message;

namespace {

// Permission bits of a new segment and semaphore. Boost sets them on the
// segment with fchmod after creating it, so the umask does not narrow them.
bip::permissions store_permissions() { return bip::permissions(0644); }

} // namespace

KestrinAccessError::KestrinAccessError(const std::string &store, const std::string &operation,
                                       const std::string &reason)
    : std::runtime_error(store_message(store, operation + " refused: " + reason)), store_(store),
      operation_(operation) {}

Kestrin::Kestrin(std::string store_name, unsigned int size, KestrinAccessType access_type)
    : name(std::move(store_name)), segment(bip::open_or_create, name.c_str(), size, nullptr, store_permissions()),
      semaphore(bip::open_or_create, name.c_str(), 1, store_permissions()), lock_created(true),
      allocator(segment.get_segment_manager()), access(access_type), lock(nullptr) {
    const auto found = segment.find<SharedLock>(lock_name);
    if (found.second == 1) {
        lock = found.first;
        lock_created = false;
        return;
    }
    if (found.second != 0)
        throw std::runtime_error(
            store_message(name, "open failed: the lock object has a foreign layout (a store of another build?)"));
    if (!is_rw())
        throw KestrinAccessError(name, "open", "the store is not ready (no lock object) and the handle is read-only");
    lock = segment.construct<SharedLock>(lock_name)();
}

bool Kestrin::is_rw() { return access == ReadWrite; }

bool Kestrin::remove() {
    if (!is_rw())
        throw KestrinAccessError(name, "remove", "read-only handle");
    return bip::shared_memory_object::remove(name.c_str());
}

bool Kestrin::exists(const std::string &name) {
    const std::string object = name.empty() || name.front() != '/' ? "/" + name : name;
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EACCES;
}
