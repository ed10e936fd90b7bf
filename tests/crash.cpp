// Crash run: worker processes write, read and list one store while the
// parent SIGKILLs one of them at a random moment, round after round: between
// operations, inside set, inside a listing callback, or while it waits for
// the lock. After each kill the parent checks the store: every value sound,
// every listing in order, and every entry a dead worker had committed still
// there (or, for a write it was inside, the new value). When the lock is
// stuck (the victim died holding it), check() must say so, and the store is
// rebuilt as an operator would: an unlocked dump, remove, load. Nothing
// committed may be lost on the way.
//
// Settings, from the environment (defaults in brackets):
//   KESTRIN_CRASH_ROUNDS [20]   kills
//   KESTRIN_CRASH_WORKERS [3]   workers alive at once
//   KESTRIN_CRASH_SEED [time]   seed of the kill moments and the operations
// Exit status: 0 when every check held, 1 otherwise.
#include "checked_value.hpp"

#include <kestrin.hpp>

#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;
using std::chrono::milliseconds;

namespace {

long setting(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

constexpr int keys_per_worker = 8;
constexpr unsigned int store_size = 4U << 20;
// The longest wait for the lock before the store counts as stuck, scaled
// by KESTRIN_TEST_TIME_SCALE for slow machines and sanitizers.
const milliseconds bound(3000 * std::max(1L, setting("KESTRIN_TEST_TIME_SCALE", 1)));

// Where a worker is, written before each step, read by the parent at the
// moment of the kill.
enum Moment : int { between, in_set, in_callback, in_get, moment_count };
const char *const moment_names[moment_count] = {"between operations", "inside set or waiting for its lock",
                                                "inside a listing callback", "inside get or waiting for its lock"};

struct Shared {
    std::atomic<int> moment[4096];
};

std::string key_of(int worker, int k) { return "c" + std::to_string(worker) + "." + std::to_string(k); }

// A worker: writes its own keys and says over a pipe what it begins and what
// is done ("B key seq", "A key seq"; seq -1 is a removal).
[[noreturn]] void work(const std::string &store_name, int id, int out, std::atomic<int> &moment, std::uint64_t seed) {
    KestrinOptions options;
    options.timeout = bound;
    std::unique_ptr<Kestrin> opened;
    try {
        opened = std::make_unique<Kestrin>(store_name, store_size, ReadWrite, options);
    } catch (const bip::interprocess_exception &e) {
        // A writer that died inside a change to the index left it locked:
        // the store is stuck, as the parent sees too.
        ::_exit(e.get_error_code() == bip::lock_error ? 3 : 2);
    }
    Kestrin &store = *opened;
    std::mt19937_64 random(seed);
    std::uint64_t seq = 0;
    const auto say = [&](char what, int k, long long s) {
        const std::string line = std::string(1, what) + " " + std::to_string(k) + " " + std::to_string(s) + "\n";
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ::_exit(4);
    };
    try {
        for (;;) {
            const unsigned dice = static_cast<unsigned>(random() % 100);
            const int k = static_cast<int>(random() % keys_per_worker);
            const std::string key = key_of(id, k);
            if (dice < 45) {
                ++seq;
                // Large values keep a writer inside set for a while.
                const std::string value = make_value(key, id, seq, random() % 16 == 0 ? 100000 : random() % 300);
                say('B', k, static_cast<long long>(seq));
                moment = in_set;
                try {
                    store.set(key, value);
                    moment = between;
                    say('A', k, static_cast<long long>(seq));
                } catch (const bip::bad_alloc &) {
                    moment = between;
                    say('F', k, static_cast<long long>(seq));
                }
            } else if (dice < 55) {
                say('B', k, -1);
                moment = in_set;
                store.rm(key);
                moment = between;
                say('A', k, -1);
            } else if (dice < 75) {
                moment = in_get;
                const std::string value = store.get(key_of(static_cast<int>(random() % (id + 1)), k));
                moment = between;
                (void)value;
            } else {
                store.ls([&](std::string, std::string) {
                    moment = in_callback;
                    if (random() % 8 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    moment = between;
                });
            }
        }
    } catch (const KestrinTimeout &) {
        ::_exit(3); // the lock is stuck: the parent sees it too
    } catch (const std::exception &e) {
        std::fprintf(stderr, "crash: worker %d: %s\n", id, e.what());
        ::_exit(2);
    }
}

struct Worker {
    int id;
    pid_t pid;
    int in;
};

// What the parent knows of one key of a dead worker: the last committed
// sequence number (-1: absent) and the one begun after it, if any.
struct KeyState {
    long long committed = -1;
    std::optional<long long> begun;
};

// Fails the run, with the parent's own stacks, when one step of the parent
// (a check, a rebuild) has not returned within a bound far beyond the lock
// bound: a wait the library does not bound (an internal lock of the segment
// held by a dead worker?) instead of a hang until ctest's timeout.
class ParentWatchdog {
  public:
    ParentWatchdog() : thread_([this] { watch(); }) {}
    ~ParentWatchdog() {
        stop_ = true;
        thread_.join();
    }
    ParentWatchdog(const ParentWatchdog &) = delete;
    ParentWatchdog &operator=(const ParentWatchdog &) = delete;

    // Names the step now under way; nullptr between steps.
    void step(const char *what) {
        since_ = std::chrono::steady_clock::now().time_since_epoch().count();
        what_ = what;
    }

  private:
    void watch() {
        const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound * 10).count();
        while (!stop_) {
            std::this_thread::sleep_for(milliseconds(200));
            const char *what = what_;
            if (what == nullptr || std::chrono::steady_clock::now().time_since_epoch().count() - since_ < limit)
                continue;
            std::fprintf(stderr, "crash: the parent is stuck in %s for %lld s; its stacks:\n", what,
                         static_cast<long long>(bound.count() * 10 / 1000));
            const std::string gdb = "timeout 60 gdb -batch -nx -p " + std::to_string(::getpid()) +
                                    " -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
            if (std::system(gdb.c_str()) != 0)
                std::fprintf(stderr, "crash: no gdb backtrace\n");
            std::fflush(stderr);
            ::_exit(1);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<const char *> what_{nullptr};
    std::atomic<std::chrono::steady_clock::rep> since_{0};
    std::thread thread_;
};

class Crash {
  public:
    explicit Crash(std::uint64_t seed) : random_(seed), seed_(seed) {
        name_ = "kestrin-crash-" + std::to_string(::getpid());
        remove_store();
        void *memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        shared_ = new (memory) Shared();
        Kestrin create(name_, store_size, ReadWrite);
    }
    ~Crash() { remove_store(); }
    Crash(const Crash &) = delete;
    Crash &operator=(const Crash &) = delete;

    int run(int rounds, int workers) {
        while (static_cast<int>(live_.size()) < workers)
            spawn();
        for (int round = 0; round < rounds; ++round) {
            std::this_thread::sleep_for(std::chrono::microseconds(random_() % 20000));
            const std::size_t victim = random_() % live_.size();
            kill_one(victim);
            watchdog_.step("the check after a kill");
            if (!verify("after a kill")) {
                watchdog_.step("the rebuild of a stuck store");
                rebuild();
                verify("after the rebuild");
            }
            watchdog_.step(nullptr);
            while (static_cast<int>(live_.size()) < workers)
                spawn();
        }
        while (!live_.empty())
            kill_one(0);
        watchdog_.step("the last check");
        if (!verify("at the end")) {
            rebuild();
            verify("after the last rebuild");
        }
        report();
        return failures_.empty() ? 0 : 1;
    }

  private:
    void spawn() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            throw std::runtime_error("pipe failed");
        const int id = next_id_++;
        const pid_t parent = ::getpid();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(5);
            ::close(pipe_fds[0]);
            work(name_, id, pipe_fds[1], shared_->moment[id % 4096], seed_ * 7919 + static_cast<std::uint64_t>(id));
        }
        ::close(pipe_fds[1]);
        live_.push_back({id, pid, pipe_fds[0]});
    }

    void kill_one(std::size_t index) {
        const Worker worker = live_[index];
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(index));
        const int moment = shared_->moment[worker.id % 4096];
        ::kill(worker.pid, SIGKILL);
        int status = 0;
        ::waitpid(worker.pid, &status, 0);
        // A worker that ended by itself found the lock stuck (3) or failed.
        if (WIFEXITED(status) && WEXITSTATUS(status) != 3)
            fail("worker " + std::to_string(worker.id) + " ended by itself with status " +
                 std::to_string(WEXITSTATUS(status)));
        if (WIFSIGNALED(status))
            ++kills_[moment >= 0 && moment < moment_count ? moment : between];
        read_log(worker);
        ::close(worker.in);
    }

    void read_log(const Worker &worker) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(worker.in, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            char what = 0;
            int k = 0;
            long long seq = 0;
            if (std::sscanf(text.c_str() + start, "%c %d %lld", &what, &k, &seq) != 3)
                continue;
            KeyState &state = dead_[key_of(worker.id, k)];
            if (what == 'B') {
                state.begun = seq;
            } else if (what == 'F') {
                state.begun.reset();
            } else {
                state.committed = seq;
                state.begun.reset();
            }
        }
    }

    // Checks the store through a handle whose waits are bounded; false when
    // the lock is stuck.
    bool verify(const char *when) {
        KestrinOptions options;
        options.timeout = bound;
        std::unique_ptr<Kestrin> opened;
        try {
            opened = std::make_unique<Kestrin>(name_, store_size, ReadWrite, options);
        } catch (const bip::interprocess_exception &e) {
            if (e.get_error_code() != bip::lock_error)
                throw;
            return stuck(when, "an open found the index locked");
        }
        Kestrin &store = *opened;
        std::map<std::string, std::string> seen;
        try {
            std::string previous;
            store.ls([&](std::string key, std::string value) {
                if (!seen.empty() && compare_names(previous, key) >= 0)
                    fail(std::string(when) + ": the listing has " + previous + " before " + key);
                if (parse_value(key, value) && !in_flight(key))
                    fail(std::string(when) + ": the value of " + key + " is torn or foreign");
                previous = key;
                seen.emplace(std::move(key), std::move(value));
            });
        } catch (const KestrinTimeout &) {
            return stuck(when, "a listing timed out");
        }
        ++verified_;
        check_committed(seen, when);
        // The dead workers' keys, checked, make room for the next ones. A
        // victim killed in the instant between taking a shared hold and
        // recording it leaves the hold unknown: readers go on, writers wait.
        for (auto it = dead_.begin(); it != dead_.end(); it = dead_.erase(it)) {
            try {
                store.rm(it->first);
            } catch (const KestrinTimeout &) {
                return stuck(when, "a removal timed out");
            }
            ++followed_;
        }
        return true;
    }

    // The store looked stuck: kestrin check must say so too.
    bool stuck(const char *when, const std::string &what) {
        const int said =
            tool("check --timeout " + std::to_string(bound.count() / 1000) + " " + name_ + " >/dev/null 2>&1");
        if (said != 3)
            fail(std::string(when) + ": " + what + ", but kestrin check exited " + std::to_string(said));
        ++stuck_;
        return false;
    }

    void check_committed(const std::map<std::string, std::string> &seen, const char *when) {
        for (const auto &[key, state] : dead_) {
            const auto found = seen.find(key);
            ValueFields fields;
            long long now = -1;
            if (found != seen.end() && parse_value(key, found->second, &fields)) {
                if (!state.begun) {
                    fail(std::string(when) + ": " + key + " holds a torn value, and no write of it was under way");
                    continue;
                }
                // A replacement is built in a block of its own and swapped in,
                // so even a writer killed inside set leaves the old value or
                // the new one, never a mix.
                ++torn_in_flight_;
                fail(std::string(when) + ": " + key + " holds a value torn by its writer's death inside set");
                continue;
            }
            if (found != seen.end())
                now = fields.seq;
            if (now != state.committed && (!state.begun || now != *state.begun))
                fail(std::string(when) + ": " + key + " holds seq " + std::to_string(now) + ", committed " +
                     std::to_string(state.committed));
        }
    }

    // True for a key of a dead worker that was inside a write of it.
    bool in_flight(const std::string &key) const {
        const auto found = dead_.find(key);
        return found != dead_.end() && found->second.begun.has_value();
    }

    // Runs the kestrin tool with `arguments` (a shell command line) and
    // returns its exit status.
    static int tool(const std::string &arguments) {
        const int status = std::system((std::string(KESTRIN_TOOL) + " " + arguments).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // What an operator does with a stuck store: stop what still uses it,
    // dump it without the lock, remove it and load the dump.
    void rebuild() {
        while (!live_.empty())
            kill_one(0);
        const std::string dump = "/tmp/" + name_ + ".dump";
        if (const int rc = tool("dump --unlocked " + name_ + " >" + dump); rc != 0)
            fail("kestrin dump --unlocked of the stuck store exited " + std::to_string(rc));
        else if (const int removed = tool("remove " + name_); removed != 0)
            fail("kestrin remove of the stuck store exited " + std::to_string(removed));
        else if (const int loaded = tool("load --create " + name_ + " <" + dump); loaded != 0)
            fail("kestrin load of the dump exited " + std::to_string(loaded));
        std::remove(dump.c_str());
        ++rebuilds_;
    }

    void fail(const std::string &what) {
        if (failures_.size() < 20)
            std::fprintf(stderr, "crash: %s\n", what.c_str());
        failures_.push_back(what);
    }

    void report() const {
        int kills = 0;
        for (const int count : kills_)
            kills += count;
        std::printf("crash: %d workers killed, seed %llu:", kills, static_cast<unsigned long long>(seed_));
        for (int m = 0; m < moment_count; ++m)
            std::printf(" %d %s%s", kills_[m], moment_names[m], m + 1 < moment_count ? "," : "\n");
        std::printf(
            "crash: %d checks of a consistent store, %d stuck locks seen by kestrin check and rebuilt, %zu keys of "
            "dead workers checked; %d values torn by a writer killed inside set; failures: %zu\n",
            verified_, rebuilds_, followed_, torn_in_flight_, failures_.size());
    }

    void remove_store() {
        bip::shared_memory_object::remove(name_.c_str());
        ::sem_unlink(("/" + name_).c_str());
    }

    std::mt19937_64 random_;
    std::uint64_t seed_;
    std::string name_;
    Shared *shared_ = nullptr;
    std::vector<Worker> live_;
    int next_id_ = 0;
    std::map<std::string, KeyState> dead_;
    int kills_[moment_count] = {};
    int verified_ = 0;
    int stuck_ = 0;
    int rebuilds_ = 0;
    std::size_t followed_ = 0;
    int torn_in_flight_ = 0;
    std::vector<std::string> failures_;
    ParentWatchdog watchdog_;
};

} // namespace

int main() {
    const auto seed = static_cast<std::uint64_t>(setting("KESTRIN_CRASH_SEED", static_cast<long>(::time(nullptr))));
    const int rounds = static_cast<int>(setting("KESTRIN_CRASH_ROUNDS", 20));
    const int workers = static_cast<int>(setting("KESTRIN_CRASH_WORKERS", 3));
    if (rounds < 0 || workers < 1 || workers > 64) {
        std::fprintf(stderr, "crash: KESTRIN_CRASH_WORKERS must be 1 to 64\n");
        return 2;
    }
    try {
        Crash crash(seed);
        return crash.run(rounds, workers);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "crash: %s\n", e.what());
        return 1;
    }
}
