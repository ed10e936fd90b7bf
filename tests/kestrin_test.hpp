// Shared fixtures of the test suite: a temporary store per test and a forked
// child process with an event channel each way.
#ifndef KESTRIN_TEST_HPP
#define KESTRIN_TEST_HPP

#include <kestrin.hpp>
#include <record.hpp>

#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin_test {

using std::chrono::milliseconds;

// Bounds of waits in tests, scaled by KESTRIN_TEST_TIME_SCALE (for slow
// machines and emulators).
inline milliseconds scaled(milliseconds bound) {
    const char *scale = std::getenv("KESTRIN_TEST_TIME_SCALE");
    const long factor = scale != nullptr ? std::max(1L, std::atol(scale)) : 1L;
    return bound * factor;
}

// How long a child may take for anything that should happen at once.
inline milliseconds prompt() { return scaled(milliseconds(10000)); }
// How long we watch a blocked process to see that it stays blocked.
inline milliseconds quiet_period() { return scaled(milliseconds(300)); }

// A segment size that holds the lock object and a few small entries.
constexpr unsigned int small_size = 64 * 1024;

// The smallest segment that the segment library accepts on this platform:
// its manager's minimum plus the header that open-or-create writes in front.
inline std::size_t min_segment_size() {
    using OpenOrCreate =
        boost::interprocess::ipcdetail::shmem_open_or_create<Segment::segment_manager::memory_algorithm>::type;
    return Segment::segment_manager::get_min_size() + OpenOrCreate::ManagedOpenOrCreateUserOffset;
}

// The error code of the interprocess_exception that `fn` raises, or no_error.
inline boost::interprocess::error_code_t error_of(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const boost::interprocess::interprocess_exception &e) {
        return e.get_error_code();
    }
    return boost::interprocess::no_error;
}

// Gives each test its own store name and removes the segment and the
// semaphore afterwards, whatever the test's outcome.
class StoreTest : public ::testing::Test {
  protected:
    StoreTest() {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = "kestrin-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "." + info->name();
        for (char &c : name_)
            if (c == '/')
                c = '_';
        cleanup();
    }
    ~StoreTest() override { cleanup(); }

    const std::string &name() const { return name_; }

    std::unique_ptr<Kestrin> open(KestrinAccessType access = ReadWrite, unsigned int size = small_size) const {
        return std::make_unique<Kestrin>(name_, size, access);
    }

  private:
    void cleanup() const {
        boost::interprocess::shared_memory_object::remove(name_.c_str());
        ::sem_unlink(("/" + name_).c_str());
    }

    std::string name_;
};

// A function run in a forked child process. Parent and child exchange events
// (short strings) through a pipe each way; every wait has a bound, and a
// child that outlives its bound is killed and the test fails. The child dies
// with the parent.
class ChildProcess {
  public:
    using Body = std::function<int(ChildProcess &)>;

    explicit ChildProcess(const Body &body) {
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t parent = ::getpid();
        std::fflush(nullptr); // the child must not write the parent's buffered output again
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(125);
            ::close(up[0]);
            ::close(down[1]);
            out_ = up[1];
            in_ = down[0];
            int code = 0;
            try {
                code = body(*this);
            } catch (const std::exception &e) {
                tell(std::string("exception: ") + e.what());
                code = 126;
            } catch (...) {
                code = 126;
            }
            ::_exit(code);
        }
        ::close(up[1]);
        ::close(down[0]);
        in_ = up[0];
        out_ = down[1];
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
        ::close(out_);
    }

    // Sends one event to the other side.
    void tell(const std::string &event) {
        const std::string line = event + "\n";
        if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("event pipe broken");
    }

    // Waits up to `bound` for the next event from the other side; nothing
    // when none came in time or the other side has gone.
    std::optional<std::string> hear(milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{in_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char c = 0;
            if (::read(in_, &c, 1) != 1)
                return std::nullopt;
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // In the child: waits for the parent's next event (bounded by prompt()).
    std::string await() {
        auto event = hear(prompt());
        if (!event)
            ::_exit(124);
        return *event;
    }

    // Waits up to `bound` for the child to end and returns its exit code;
    // kills it, records a test failure and returns -1 when it does not end,
    // returns 128 + the signal when a signal ended it.
    // Kills the child with SIGKILL and reaps it.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

    int wait(milliseconds bound = prompt()) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                reaped_ = true;
                ADD_FAILURE() << "child process " << pid_ << " did not finish within " << bound.count() << " ms";
                return -1;
            }
            ::usleep(2000);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

// Polls `done` until it holds or `bound` has passed; true when it held.
inline bool eventually(const std::function<bool()> &done, milliseconds bound = prompt()) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::usleep(1000);
    }
    return true;
}

// True when a writer waits for the store lock of `store` (announced in the
// holder record, or admitted to the lock by a process without one): from
// then on every new shared request waits. Probes through a mapping of its
// own, without waiting.
inline bool writer_admitted(const std::string &store) {
    Segment raw(boost::interprocess::open_only, store.c_str());
    const auto *record = raw.find<kestrin_detail::HolderRecord>(boost::interprocess::unique_instance).first;
    if (record != nullptr && record->writers_waiting.load() != 0)
        return true;
    auto &mutex = raw.find<Kestrin::SharedLock>("__magic__").first->mutex;
    if (!mutex.try_lock_sharable())
        return true;
    mutex.unlock_sharable();
    return false;
}

// A child that takes the store lock of `store` exclusively through a mapping
// of its own, as a process without the holder record does, says "locked",
// and releases the lock when it hears anything.
inline std::unique_ptr<ChildProcess> raw_lock_holder(const std::string &store) {
    auto holder = std::make_unique<ChildProcess>([store](ChildProcess &self) {
        Segment raw(boost::interprocess::open_only, store.c_str());
        auto &mutex = raw.find<Kestrin::SharedLock>("__magic__").first->mutex;
        mutex.lock();
        self.tell("locked");
        self.await();
        mutex.unlock();
        return 0;
    });
    if (holder->hear(prompt()) != "locked")
        throw std::runtime_error("the lock holder did not take the lock");
    return holder;
}

// Under AddressSanitizer or ThreadSanitizer the library matches long keys on
// the caller's stack instead of a private deep one (the sanitizers cannot
// follow that stack), so the longest keys under back-reference patterns
// raise error_stack there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool deep_stack_in_use = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool deep_stack_in_use = false;
#else
constexpr bool deep_stack_in_use = true;
#endif
#else
constexpr bool deep_stack_in_use = true;
#endif

// True when this system tells a robust mutex's death to other processes
// (the kernel's robust futex list). qemu's user-mode emulation does not
// implement it, so the release of dead holders cannot work under it.
inline bool robust_mutexes_work() {
    static const bool works = [] {
        auto *mutex = static_cast<pthread_mutex_t *>(
            ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(mutex, &attributes);
        const pid_t child = ::fork();
        if (child == 0) {
            pthread_mutex_lock(mutex);
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
        const bool dead_seen = pthread_mutex_trylock(mutex) == EOWNERDEAD;
        ::munmap(mutex, sizeof(pthread_mutex_t));
        return dead_seen;
    }();
    return works;
}

#define KESTRIN_NEEDS_ROBUST_MUTEXES()                                                                                 \
    do {                                                                                                               \
        if (!kestrin_test::robust_mutexes_work())                                                                      \
            GTEST_SKIP() << "this system does not report dead owners of robust mutexes (qemu user mode)";              \
    } while (false)

// Leaves the store as a writer of this build leaves it when it is killed in
// the middle of a change: a child takes the lock and records itself in the
// holder record as changing the segment, then is killed.
inline void kill_a_writer_mid_change(const std::string &store) {
    ChildProcess writer([store](ChildProcess &self) {
        Segment raw(boost::interprocess::open_only, store.c_str());
        auto *record = raw.find<kestrin_detail::HolderRecord>(boost::interprocess::unique_instance).first;
        if (record == nullptr)
            return 3;
        kestrin_detail::HolderSlot &slot = record->slot(0);
        if (pthread_mutex_lock(&slot.owner) != 0)
            return 4;
        raw.find<Kestrin::SharedLock>("__magic__").first->mutex.lock();
        slot.pid = static_cast<std::uint32_t>(::getpid());
        slot.state = kestrin_detail::slot_writing;
        self.tell("writing");
        self.await();
        return 0;
    });
    if (writer.hear(prompt()) != "writing")
        throw std::runtime_error("the writer did not take the lock");
    writer.kill();
}

// Runs `fn` in a child process and returns its exit code (bounded as above).
inline int run_in_child(const std::function<int()> &fn, milliseconds bound = prompt()) {
    ChildProcess child([&](ChildProcess &) { return fn(); });
    return child.wait(bound);
}

} // namespace kestrin_test

#endif
