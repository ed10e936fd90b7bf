// Waiting for changes: what a set costs with and without waiters in other
// processes, and how long after a set in one process a waiter in another
// returns from its wait.
//
// changes/set/...: replacing a 100-byte value in a store of 10,000 entries,
// with no waiter, with waiters asleep on the store's count (each set wakes
// them, and they go back to sleep), or with a waiter on a key of another
// bucket (which the set must not pay for).
// changes/latency/...: the time from just before a set to the return of a
// waiter's wait in another process, over many rounds, each finding the
// waiter asleep; median and 99th percentile, in microseconds.
#include "bench.hpp"

#include <kestrin.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr unsigned int store_size = 16 << 20;
constexpr long entries = 10000;

long long now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A filled store of its own, removed at the end.
class Board {
  public:
    Board() : name_(run_name("changes")), handle_(name_, store_size, ReadWrite) {
        const std::string value = value_of(100);
        for (long i = 0; i < entries; ++i)
            handle_.set(std::string_view(key_of(i)), value);
    }
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;
    ~Board() {
        handle_.remove();
        ::sem_unlink(("/" + name_).c_str());
    }
    const std::string &name() const { return name_; }
    Kestrin &handle() { return handle_; }

  private:
    std::string name_;
    Kestrin handle_;
};

// Processes that wait, each in a loop, until killed; `key` empty waits on
// the store.
class Waiters {
  public:
    Waiters(const std::string &store, int count, const std::string &key) {
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                Kestrin handle(store, store_size, ReadOnly);
                for (;;) {
                    if (key.empty())
                        handle.wait(handle.changes(), milliseconds(1000));
                    else
                        handle.wait(key, handle.changes(key), milliseconds(1000));
                }
            }
            pids_.push_back(pid);
        }
        std::this_thread::sleep_for(milliseconds(100)); // asleep before the first set
    }
    Waiters(const Waiters &) = delete;
    Waiters &operator=(const Waiters &) = delete;
    ~Waiters() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

// A key whose bucket differs from that of every key the sets write.
std::string key_of_a_quiet_bucket(Kestrin &store) {
    for (int i = 0;; ++i) {
        const std::string candidate = "quiet" + std::to_string(i);
        const std::uint64_t before = store.changes(candidate);
        store.set(std::string_view(key_of(0)), value_of(100));
        if (store.changes(candidate) == before)
            return candidate;
    }
}

void set_beside_waiters(benchmark::State &state, int waiters, bool other_bucket) {
    Board board;
    Kestrin &store = board.handle();
    const std::string quiet = other_bucket ? key_of_a_quiet_bucket(store) : std::string();
    const Waiters running(board.name(), waiters, quiet);
    const std::string key = key_of(0);
    const std::string value = value_of(100, 1);
    for (auto _ : state)
        store.set(std::string_view(key), value);
}

bool read_exactly(int fd, void *data, std::size_t size) {
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0)
            return false;
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One waiter process: per round it takes a point, says so, waits, and
// sends the time its wait returned.
void latency(benchmark::State &state, bool of_key) {
    const int rounds = smoke() ? 20 : 5000;
    Board board;
    Kestrin &store = board.handle();
    const std::string key = key_of(7);
    int up[2];
    if (::pipe(up) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        Kestrin handle(board.name(), store_size, ReadOnly);
        for (int r = 0; r < rounds; ++r) {
            const std::uint64_t point = of_key ? handle.changes(key) : handle.changes();
            char ready = 'r';
            if (::write(up[1], &ready, 1) != 1)
                ::_exit(1);
            const KestrinWait result =
                of_key ? handle.wait(key, point, milliseconds(10000)) : handle.wait(point, milliseconds(10000));
            const long long woke = result == KestrinWait::Changed ? now_ns() : -1;
            if (::write(up[1], &woke, sizeof woke) != sizeof woke)
                ::_exit(1);
        }
        ::_exit(0);
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    unsigned int seed = 1;
    bool failed = false;
    for (auto _ : state) {
        for (int r = 0; r < rounds && !failed; ++r) {
            char ready = 0;
            failed = !read_exactly(up[0], &ready, 1);
            // Time for the waiter to fall asleep, out of step with any tick.
            std::this_thread::sleep_for(std::chrono::microseconds(200 + rand_r(&seed) % 300));
            const long long before = now_ns();
            store.set(std::string_view(key), value_of(100, r));
            long long woke = -1;
            failed = failed || !read_exactly(up[0], &woke, sizeof woke) || woke < 0;
            micros.push_back(static_cast<double>(woke - before) / 1000.0);
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(up[0]);
    ::close(up[1]);
    if (failed) {
        state.SkipWithError("the waiter did not wake");
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}

} // namespace

void register_changes() {
    const auto add = [](const std::string &name, std::function<void(benchmark::State &)> fn) {
        return benchmark::RegisterBenchmark(("changes/" + name).c_str(), std::move(fn));
    };
    add("set/no-waiter", [](benchmark::State &s) { set_beside_waiters(s, 0, false); });
    add("set/1-store-waiter", [](benchmark::State &s) { set_beside_waiters(s, 1, false); });
    add("set/4-store-waiters", [](benchmark::State &s) { set_beside_waiters(s, 4, false); });
    add("set/waiter-on-another-bucket", [](benchmark::State &s) { set_beside_waiters(s, 1, true); });
    add("latency/key", [](benchmark::State &s) { latency(s, true); })->Iterations(1)->UseRealTime();
    add("latency/store", [](benchmark::State &s) { latency(s, false); })->Iterations(1)->UseRealTime();
}

} // namespace bench
