// Opening or creating a store's two system objects: the segment and the
// semaphore. A new segment is made under a private name, formatted, given
// its memory and (for a read-write handle) its lock object and holder
// record, and only then linked under the store's name, so that no other
// process ever opens a store half made.
#include "open.hpp"
#include "names.hpp"
#include "record.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace bip = boost::interprocess;

namespace kestrin_detail {

namespace {

// Where glibc keeps POSIX shared-memory objects and semaphores.
constexpr char shm_directory[] = "/dev/shm/";

// How long an opener waits for another process to finish formatting.
constexpr std::chrono::seconds format_wait{2};

// How long an opener waits for the segment's index mutex, which a live
// process holds for microseconds.
constexpr std::chrono::seconds index_wait{5};

// The values of the word at the start of a segment, as the segment library
// writes them.
enum : std::uint32_t { segment_uninitialized, segment_initializing, segment_initialized, segment_corrupted };

// The exception carries the segment library's error code for `error`, and
// a message that names the store (with a system error number in it, the
// library would print the system's text alone).
[[noreturn]] void fail(const std::string &store, int error, const std::string &text) {
    const std::string message = store_message(store, text + ": " + std::strerror(error));
    throw bip::interprocess_exception(bip::error_info(bip::lookup_error(error)), message.c_str());
}

[[noreturn]] void fail(const std::string &store, bip::error_code_t code, const std::string &text) {
    const std::string message = store_message(store, text);
    throw bip::interprocess_exception(bip::error_info(code), message.c_str());
}

std::size_t min_segment_size() {
    using OpenOrCreate = bip::ipcdetail::shmem_open_or_create<Segment::segment_manager::memory_algorithm>::type;
    return Segment::segment_manager::get_min_size() + OpenOrCreate::ManagedOpenOrCreateUserOffset;
}

// Waits until the segment behind `fd` has been formatted by its creator.
void wait_formatted(const std::string &store, int fd) {
    const auto deadline = std::chrono::steady_clock::now() + format_wait;
    for (;;) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            fail(store, errno, "open failed");
        std::uint32_t word = segment_uninitialized;
        if (st.st_size >= static_cast<off_t>(sizeof word)) {
            void *head = ::mmap(nullptr, sizeof word, PROT_READ, MAP_SHARED, fd, 0);
            if (head == MAP_FAILED)
                fail(store, errno, "open failed");
            word = static_cast<std::atomic<std::uint32_t> *>(head)->load();
            ::munmap(head, sizeof word);
        }
        if (st.st_size == 1 || word == segment_corrupted || word > segment_corrupted)
            fail(store, bip::corrupted_error, "open failed: the segment is damaged; remove it by name");
        if (word == segment_initialized)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            fail(store, bip::corrupted_error,
                 "open failed: the segment is not formatted (its creator died?); it may be removed by name");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Gives the segment behind `fd` all of its memory now, so that a full
// /dev/shm fails here instead of killing a later writer with SIGBUS.
void reserve(const std::string &store, const std::string &object, std::size_t size) {
    const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0)
        fail(store, errno, "create failed");
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    ::close(fd);
    if (rc == ENOSPC)
        fail(store, bip::out_of_space_error,
             "create failed: no room in /dev/shm for " + std::to_string(size) + " bytes");
    if (rc != 0)
        fail(store, rc, "create failed");
}

std::string private_name() {
    static std::atomic<unsigned> serial{0};
    return "/.kestrin-new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

// Makes a store's segment under a private name, then links it under
// `object`. Returns false when another process linked one first.
bool create_segment(const std::string &store, const std::string &object, unsigned int size,
                    const KestrinOptions &options, bool read_write) {
    struct statvfs fs {};
    if (::statvfs(shm_directory, &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < size)
        fail(store, bip::out_of_space_error,
             "create failed: no room in /dev/shm for " + std::to_string(size) + " bytes");
    const std::string fresh = private_name();
    struct Unlink {
        const std::string &name;
        Unlink(const Unlink &) = delete;
        Unlink &operator=(const Unlink &) = delete;
        Unlink(Unlink &&) = delete;
        Unlink &operator=(Unlink &&) = delete;
        ~Unlink() { ::shm_unlink(name.c_str()); }
    } unlink_fresh{fresh};
    {
        Segment segment(bip::create_only, fresh.c_str(), size, nullptr,
                        bip::permissions(static_cast<int>(options.mode)));
        reserve(store, fresh, size);
        if (read_write) {
            auto *lock = segment.construct<Kestrin::SharedLock>(lock_name)();
            if (HolderRecord *record = find_record(segment, true))
                record->lock_object = lock;
        }
    }
    const std::string from = shm_directory + fresh.substr(1);
    const std::string to = shm_directory + object.substr(1);
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    fail(store, errno, "create failed");
}

} // namespace

std::string object_name(const std::string &store) {
    if (store.find('\0') != std::string::npos)
        throw std::invalid_argument(store_message(store.c_str(), "refused: a store name holds a NUL byte"));
    return "/" + std::string(store_id(store));
}

Segment open_segment(const std::string &store, unsigned int size, const KestrinOptions &options, bool read_write,
                     bool &created) {
    const std::string object = object_name(store);
    if (object.size() > max_store_name + 1)
        fail(store, ENAMETOOLONG, "open failed: the name is longer than " + std::to_string(max_store_name) + " bytes");
    if (size < min_segment_size())
        fail(store, bip::size_error,
             "open failed: size " + std::to_string(size) + " is below the minimum of " +
                 std::to_string(min_segment_size()) + " bytes");
    for (;;) {
        const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
        if (fd >= 0) {
            try {
                wait_formatted(store, fd);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            try {
                created = false;
                return Segment(bip::open_only, object.c_str());
            } catch (const bip::interprocess_exception &e) {
                if (e.get_error_code() != bip::not_found_error)
                    throw;
                continue; // removed in between: start over
            }
        }
        if (errno != ENOENT)
            fail(store, errno, "open failed");
        if (create_segment(store, object, size, options, read_write)) {
            created = true;
            return Segment(bip::open_only, object.c_str());
        }
    }
}

bool open_semaphore(const std::string &store, const KestrinOptions &options) {
    const std::string object = object_name(store);
    for (;;) {
        // Opening an existing semaphore needs no room in /dev/shm; creating
        // one does (glibc writes a temporary file first).
        sem_t *sem = ::sem_open(object.c_str(), 0);
        if (sem != SEM_FAILED) {
            ::sem_close(sem);
            return false;
        }
        if (errno != ENOENT)
            fail(store, errno, "open of the semaphore failed");
        sem = ::sem_open(object.c_str(), O_CREAT | O_EXCL, options.mode, 1);
        if (sem != SEM_FAILED) {
            ::sem_close(sem);
            // sem_open applies the umask; the store's mode is the mode asked for.
            const std::string path = std::string(shm_directory) + "sem." + object.substr(1);
            ::chmod(path.c_str(), options.mode);
            return true;
        }
        if (errno != EEXIST)
            fail(store, errno, "create of the semaphore failed");
    }
}

void under_index(Segment &segment, const std::string &store, const std::function<void()> &work) {
    const auto deadline = std::chrono::steady_clock::now() + index_wait;
    auto call = [&] { work(); };
    while (!segment.try_atomic_func(call)) {
        if (std::chrono::steady_clock::now() >= deadline)
            fail(store, bip::lock_error,
                 "open failed: the segment's index has been locked for 5 s, probably by a process that died "
                 "changing it; get the data out with kestrin dump --unlocked, then remove and load the store");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void unlink_objects(const std::string &store, bool segment, bool semaphore) {
    const std::string object = object_name(store);
    if (segment)
        ::shm_unlink(object.c_str());
    if (semaphore)
        ::sem_unlink(object.c_str());
}

} // namespace kestrin_detail
