// The workloads, run the same way against every system, and the runs of
// several processes at once.
#include "bench.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Unset, empty, or starting with `0` means a full run. Only the first character is looked at, so
// `01` is off as well and `false` turns smoke mode on.
bool smoke() {
    const char *flag = std::getenv("KESTRIN_BENCH_SMOKE");
    return flag != nullptr && *flag != '\0' && *flag != '0';
}

// The zero padding gives 16 bytes for indexes from 0 to 999999999999999: 42 becomes
// `k000000000000042`. A longer number would widen the key, though the buffer still has room for
// any `long`.
std::string key_of(long i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "k%015ld", i);
    return buf;
}

// Variants repeat after 26: 0 gives all `a`, 1 gives all `b`, and 27 gives `b` again.
std::string value_of(std::size_t size, int variant) { return std::string(size, static_cast<char>('a' + variant % 26)); }

// The process id keeps runs at the same time apart, but the same `what` in one process gives the
// same name again. A forked child would compute a different name, so it has to be handed the
// parent's.
std::string run_name(const std::string &what) { return "kestrin-bench-" + std::to_string(::getpid()) + "-" + what; }

// A default for systems without pipelining. A system that lists a pipelined workload must override
// the matching method, or the workload ends in this exception.
std::size_t Subject::pipelined_gets(const std::string *, std::size_t) { throw std::logic_error("no pipelining"); }

void Subject::pipelined_puts(const std::string *, std::size_t, std::string_view) {
    throw std::logic_error("no pipelining");
}

namespace {

// The shapes of the stores: every single-key and batch workload runs on
// each; the listing and the runs of several processes have one each.
std::vector<Shape> main_shapes() {
    if (smoke())
        return {{100, 16}, {100, 1024}};
    return {{10000, 16}, {10000, 100}, {10000, 1024}, {10000, 65536}, {1000000, 100}};
}
Shape list_shape() { return smoke() ? Shape{200, 100} : Shape{100000, 100}; }
Shape crowd_shape() { return smoke() ? Shape{100, 100} : Shape{10000, 100}; }
// Used twice per run: as the time the processes work, and as the divisor that turns their counts
// into rates.
double crowd_seconds() { return smoke() ? 0.02 : 0.5; }

// One store per shape of the system being run; the stores of the system run
// before are dropped, so that only one system's stores take memory.
Subject &subject(const System &system, const Shape &shape) {
    // Both outlive the call, because the library may call a benchmark's function several times
    // while it looks for an iteration count, and refilling a store each time would be slow. The
    // returned reference holds until this is called for another system.
    static std::string current;
    static std::map<std::string, std::unique_ptr<Subject>> stores;
    // Clearing before the new store is made, not after, keeps the two systems' stores from
    // existing side by side.
    if (current != system.name) {
        stores.clear();
        current = system.name;
    }
    // Equal labels share a store: in a full run the crowd shape is also a main shape
    // (`10000x100B`), so both use one store. Workloads must therefore leave the entries as they
    // found them, apart from their values.
    auto &store = stores[shape.label()];
    // The look-up leaves a null pointer for a new label. If `make` throws, that null stays, and
    // the next call tries again.
    if (!store)
        store = system.make(shape);
    return *store;
}

// Keys written by the workloads that add entries; removed again every so
// often (untimed), so that the store keeps its size.
std::string new_key(long i) {
    // The `n` keeps these keys apart from the `k` keys the store is filled with, so an insert
    // finds its key absent.
    char buf[32];
    std::snprintf(buf, sizeof buf, "n%015ld", i);
    return buf;
}

// `KestrinSubject::segment_size` reserves room for this many extra entries; raising the number
// here means raising it there.
constexpr long new_keys_per_round = 10000;

// Called after the timed loop, when the iteration count is final. 1000 iterations of `read64` are
// reported as 64000 items, so rates compare per key across batch sizes.
void per_key(benchmark::State &state, long keys_per_iteration) {
    state.counters["keys"] = static_cast<double>(keys_per_iteration);
    state.SetItemsProcessed(state.iterations() * keys_per_iteration);
}

using Workload = std::function<void(benchmark::State &, Subject &, const Shape &)>;

// Numbering starts at 0 in every call, so a key left behind by one call would already exist in the
// next, and `insert-new` would then time a refusal.
void adding(benchmark::State &state, Subject &s, bool only_if_absent) {
    // The argument is the value size that `register_system` passes through `Arg`.
    const std::string value = value_of(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> added;
    added.reserve(new_keys_per_round);
    long i = 0;
    for (auto _ : state) {
        // The counter runs on across rounds, so no key repeats within a call. The space reserved
        // above keeps the vector from reallocating in the timed part.
        added.push_back(new_key(i++));
        if (only_if_absent)
            benchmark::DoNotOptimize(s.insert(added.back(), value));
        else
            s.put(added.back(), value);
        if (added.size() == new_keys_per_round) {
            state.PauseTiming();
            for (const auto &key : added)
                s.erase(key);
            added.clear();
            state.ResumeTiming();
        }
    }
    // What the last, incomplete round added: after 25000 iterations, two rounds were erased in the
    // loop and 5000 keys remain for here.
    for (const auto &key : added)
        s.erase(key);
    per_key(state, 1);
}

// Random keys, made before the timing starts.
std::vector<std::string> random_keys(const Shape &shape, std::size_t n, std::uint64_t seed) {
    // A fixed seed gives each system the same keys in the same order. Keys are drawn with
    // repetition, so a small store sees each of its keys many times.
    Rng rng(seed);
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        keys.push_back(key_of(rng.below(shape.entries)));
    return keys;
}

constexpr std::size_t random_pool = 1 << 16;

const std::map<std::string, Workload> &workloads() {
    // The names must match those in `System::workloads`. Workloads that need their own shape or
    // several processes, such as `ls` and `crowd-get`, are not in this table; `register_system`
    // handles them by name.
    static const std::map<std::string, Workload> all = {
        {"get",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 1);
             std::size_t i = 0;
             for (auto _ : state)
                 benchmark::DoNotOptimize(s.get(keys[i++ % random_pool]));
             per_key(state, 1);
         }},
        {"set-new", [](benchmark::State &state, Subject &s, const Shape &) { adding(state, s, false); }},
        {"insert-new", [](benchmark::State &state, Subject &s, const Shape &) { adding(state, s, true); }},
        {"replace",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 2);
             // Two values of equal length, built before the timing, so that consecutive puts write
             // different bytes without the cost of making them.
             const std::string values[] = {value_of(shape.value, 1), value_of(shape.value, 2)};
             std::size_t i = 0;
             for (auto _ : state) {
                 s.put(keys[i % random_pool], values[i & 1]);
                 ++i;
             }
             per_key(state, 1);
         }},
        {"churn",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 3);
             const std::string value = value_of(shape.value, 3);
             std::size_t i = 0;
             for (auto _ : state) {
                 const std::string &key = keys[i++ % random_pool];
                 // The pair counts as one key: the entry is removed and created anew, unlike
                 // `replace`, and the store has its full size again after each iteration.
                 s.erase(key);
                 s.put(key, value);
             }
             per_key(state, 1);
         }},
        {"add",
         [](benchmark::State &state, Subject &s, const Shape &) {
             std::vector<std::string> counters;
             // Swaps the leading `k` for `c`: `c000000000000005` is still 16 bytes, but cannot hit
             // a filled entry, whose letters are no decimal count.
             for (int c = 0; c < 64; ++c)
                 counters.push_back("c" + key_of(c).substr(1));
             std::size_t i = 0;
             for (auto _ : state)
                 benchmark::DoNotOptimize(s.add(counters[i++ % counters.size()]));
             // Removed so that the next call counts from absent keys again and the shared store
             // keeps its size.
             for (const auto &key : counters)
                 s.erase(key);
             per_key(state, 1);
         }},
        {"read64",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 4);
             std::size_t i = 0;
             for (auto _ : state) {
                 benchmark::DoNotOptimize(s.read_batch(&keys[i], 64));
                 // The batch reads `keys[i]` to `keys[i + 63]`, so `i` must stay below
                 // `random_pool - 64`, which is 65472. The last start is 65408; the next step
                 // gives 65472 and wraps to 0.
                 i = (i + 64) % (random_pool - 64);
             }
             per_key(state, 64);
         }},
        {"write64",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 5);
             const std::string values[] = {value_of(shape.value, 4), value_of(shape.value, 5)};
             std::size_t i = 0;
             int round = 0;
             for (auto _ : state) {
                 s.write_batch(&keys[i], 64, values[round++ & 1]);
                 i = (i + 64) % (random_pool - 64);
             }
             per_key(state, 64);
         }},
        {"get-pipelined100",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 6);
             std::size_t i = 0;
             for (auto _ : state) {
                 benchmark::DoNotOptimize(s.pipelined_gets(&keys[i], 100));
                 // Same bound for batches of 100: `i` stays below 65436. As 100 does not divide
                 // that, the start after 65400 is 64 and not 0, and later passes use shifted
                 // batches.
                 i = (i + 100) % (random_pool - 100);
             }
             per_key(state, 100);
         }},
        {"set-pipelined100",
         [](benchmark::State &state, Subject &s, const Shape &shape) {
             const auto keys = random_keys(shape, random_pool, 7);
             const std::string value = value_of(shape.value, 6);
             std::size_t i = 0;
             for (auto _ : state) {
                 s.pipelined_puts(&keys[i], 100, value);
                 i = (i + 100) % (random_pool - 100);
             }
             per_key(state, 100);
         }},
    };
    return all;
}

// The result is the counter, not the time, so one iteration is enough and no keys are counted.
void footprint(benchmark::State &state, Subject &s) {
    for (auto _ : state)
        state.counters["bytes_per_entry"] = s.bytes_per_entry();
}

// A pattern that passes about one key in ten.
const char list_pattern[] = "k0+[0-9]*7";

// Keys count as processed even when the pattern rejects them. The pattern takes keys whose number
// ends in 7, such as `k000000000000017`: 10000 of the 100000 listed in a full run.
void listing(benchmark::State &state, Subject &s, bool filtered, const Shape &shape) {
    for (auto _ : state)
        benchmark::DoNotOptimize(s.list(filtered ? list_pattern : ""));
    per_key(state, shape.entries);
}

// Gets from `processes` processes at once, each single or in batches of 64.
void crowd(benchmark::State &state, Subject &s, const Shape &shape, int processes, bool batched) {
    // The roles hold `s` and `shape` by reference, which is sound because `together` forks and
    // collects the children before this function returns.
    std::vector<Role> roles;
    for (int p = 0; p < processes; ++p)
        roles.push_back([&s, &shape, p, batched]() -> Loop {
            // Runs in the child, after the fork, so each process has its own handle. Shared
            // pointers are used because a `std::function` must be copyable, which a lambda holding
            // a `unique_ptr` is not.
            std::shared_ptr<Subject> own = s.reopen();
            auto keys = std::make_shared<std::vector<std::string>>(random_keys(shape, random_pool, 100 + p));
            return [own, keys, batched](Clock::time_point deadline) {
                long gets = 0;
                std::size_t i = 0;
                do {
                    // The clock is read once per 16 x 64 = 1024 gets, so that its cost hardly
                    // shows beside a fast get. The check comes last, so at least one such block
                    // runs.
                    for (int round = 0; round < 16; ++round) {
                        if (batched) {
                            benchmark::DoNotOptimize(own->read_batch(&(*keys)[i], 64));
                            gets += 64;
                        } else {
                            for (int g = 0; g < 64; ++g)
                                benchmark::DoNotOptimize(own->get((*keys)[(i + g) % random_pool]));
                            gets += 64;
                        }
                        i = (i + 64) % (random_pool - 64);
                    }
                } while (Clock::now() < deadline);
                return gets;
            };
        });
    for (auto _ : state) {
        const auto counts = together(roles, crowd_seconds());
        if (counts.empty()) {
            state.SkipWithError("a process failed");
            return;
        }
        long total = 0;
        for (long c : counts)
            total += c;
        // Four processes with 1000000 gets each in 0.5 seconds give 8000000 per second.
        state.counters["gets_per_s"] = static_cast<double>(total) / crowd_seconds();
    }
}

// One writer replacing values beside four readers, all single or all in
// batches of 64.
void writer_and_readers(benchmark::State &state, Subject &s, const Shape &shape, bool batched) {
    std::vector<Role> roles;
    for (int p = 0; p < 5; ++p)
        roles.push_back([&s, &shape, p, batched]() -> Loop {
            std::shared_ptr<Subject> own = s.reopen();
            auto keys = std::make_shared<std::vector<std::string>>(random_keys(shape, random_pool, 200 + p));
            auto value = std::make_shared<std::string>(value_of(shape.value, p));
            // Role 0 writes, the other four read. The counters below rely on this order.
            const bool writer = p == 0;
            return [own, keys, value, writer, batched](Clock::time_point deadline) {
                long ops = 0;
                std::size_t i = 0;
                do {
                    if (batched && writer)
                        own->write_batch(&(*keys)[i], 64, *value);
                    else if (batched)
                        benchmark::DoNotOptimize(own->read_batch(&(*keys)[i], 64));
                    else
                        for (int g = 0; g < 64; ++g) {
                            const std::string &key = (*keys)[(i + g) % random_pool];
                            if (writer)
                                own->put(key, *value);
                            else
                                benchmark::DoNotOptimize(own->get(key));
                        }
                    // Counts sets in the writer and gets in the readers. Here the clock is read
                    // after every 64 operations.
                    ops += 64;
                    i = (i + 64) % (random_pool - 64);
                } while (Clock::now() < deadline);
                return ops;
            };
        });
    for (auto _ : state) {
        const auto counts = together(roles, crowd_seconds());
        if (counts.empty()) {
            state.SkipWithError("a process failed");
            return;
        }
        // `together` returns the counts in the order of the roles, whichever process finishes
        // first.
        state.counters["writer_sets_per_s"] = static_cast<double>(counts[0]) / crowd_seconds();
        state.counters["reader_gets_per_s"] =
            static_cast<double>(counts[1] + counts[2] + counts[3] + counts[4]) / crowd_seconds();
    }
}

bool has(const System &system, const std::string &workload) {
    for (const auto &w : system.workloads)
        if (w == workload)
            return true;
    return false;
}

} // namespace

// Only registers; stores are made by `subject` when a benchmark runs, so filtered-out ones cost
// nothing. The lambdas copy `system` and the shapes because they run after this call, when the
// caller's temporary is gone.
void register_system(const System &system) {
    // Medians and cv come with every repeated run; the extremes show the spread too.
    const auto add = [&](const std::string &name, std::function<void(benchmark::State &)> fn) {
        return benchmark::RegisterBenchmark((system.name + "/" + name).c_str(), std::move(fn))
            ->ComputeStatistics("min",
                                [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
            ->ComputeStatistics("max",
                                [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
    };
    for (const auto &shape : main_shapes()) {
        // The map yields the names in alphabetical order. `workload = workload` makes a copy under
        // its own name, as C++17 does not let a lambda capture a structured binding directly.
        for (const auto &[name, workload] : workloads())
            if (has(system, name))
                add(name + "/" + shape.label(), [system, shape, workload = workload](benchmark::State &state) {
                    workload(state, subject(system, shape), shape);
                })->Arg(static_cast<long>(shape.value));
        // Registered for every system, whatever workloads it lists, so each must implement
        // `bytes_per_entry`. A single repetition is set because the figure is a size, not a
        // timing.
        add("footprint/" + shape.label(),
            [system, shape](benchmark::State &state) { footprint(state, subject(system, shape)); })
            ->Iterations(1)
            ->Repetitions(1);
    }
    const Shape listed = list_shape();
    for (bool filtered : {false, true})
        if (has(system, "ls"))
            add(std::string(filtered ? "ls-pattern/" : "ls/") + listed.label(), [system, listed,
                                                                                 filtered](benchmark::State &state) {
                listing(state, subject(system, listed), filtered, listed);
            })->Unit(benchmark::kMillisecond);
    const Shape crowded = crowd_shape();
    for (bool batched : {false, true}) {
        if (!has(system, batched ? "crowd-read64" : "crowd-get"))
            continue;
        // One iteration each, since its length is fixed by `crowd_seconds`, and real time, since
        // the parent only waits while the children use the processor.
        for (int processes : {1, 2, 4, 8})
            add(std::string(batched ? "crowd-read64/" : "crowd-get/") + std::to_string(processes) + "/" +
                    crowded.label(),
                [system, crowded, processes, batched](benchmark::State &state) {
                    crowd(state, subject(system, crowded), crowded, processes, batched);
                })
                ->Iterations(1)
                ->UseRealTime();
    }
    for (bool batched : {false, true})
        if (has(system, batched ? "writer-readers64" : "writer-readers"))
            add(std::string(batched ? "writer-readers64/" : "writer-readers/") + crowded.label(),
                [system, crowded, batched](benchmark::State &state) {
                    writer_and_readers(state, subject(system, crowded), crowded, batched);
                })
                ->Iterations(1)
                ->UseRealTime();
}

namespace {

// Loops because a pipe may hand over fewer bytes than asked for. The timeout applies to each wait,
// not to the whole read; a timeout, an error or end of file gives false.
bool read_all(int fd, void *data, std::size_t size, int timeout_ms) {
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeout_ms) <= 0)
            return false;
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Three pipes order the run: each child sets up and writes a mark to `ready`; once all marks are
// in, the parent writes one byte per child to `go`; each child then works and writes its role
// index and count to `results`. Every process keeps both ends of each pipe open, so a child that
// dies shows as a timeout, not as end of file.
std::vector<long> together(const std::vector<Role> &roles, double seconds) {
    int ready[2];
    int go[2];
    int results[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(results) != 0)
        return {};
    std::vector<pid_t> children;
    // Output still buffered would be copied into each child and could be printed more than once.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    for (std::size_t r = 0; r < roles.size(); ++r) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between the fork and the `prctl`, the death signal would never
            // come; a changed parent id reveals that case.
            if (::getppid() != parent)
                ::_exit(2);
            // The index goes along because results arrive in order of finishing. The count stays
            // -1 when the role or its loop throws, which the parent takes as failure.
            long outcome[2] = {static_cast<long>(r), -1};
            try {
                // Opening handles and making keys happens here, before the mark, so none of it
                // falls into the measured time.
                const Loop loop = roles[r]();
                const char mark = 'r';
                char start = 0;
                if (::write(ready[1], &mark, 1) != 1 || !read_all(go[0], &start, 1, 120000))
                    ::_exit(3);
                outcome[1] = loop(Clock::now() +
                                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
            } catch (...) {
            }
            // Sixteen bytes on a 64-bit system, well under the size a pipe writes in one piece, so
            // results of several children do not mix. `_exit` skips static destructors: the child
            // has a copy of the stores in `subject`, and destroying those would remove stores the
            // parent still uses.
            const bool sent = ::write(results[1], outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
            ::_exit(sent && outcome[1] >= 0 ? 0 : 1);
        }
        // The children started so far are kept in the list; the count then falls short of the
        // roles, which fails the run and has them killed below.
        if (pid < 0)
            break;
        children.push_back(pid);
    }
    bool ok = children.size() == roles.size();
    for (std::size_t r = 0; ok && r < children.size(); ++r) {
        char mark = 0;
        ok = read_all(ready[0], &mark, 1, 120000);
    }
    std::vector<long> counts(roles.size(), -1);
    if (ok) {
        // One byte for each child, in a single write: each takes exactly one, and none can start
        // before all are ready.
        const std::string start(children.size(), 'g');
        ok = ::write(go[1], start.data(), start.size()) == static_cast<ssize_t>(start.size());
    }
    for (std::size_t r = 0; ok && r < children.size(); ++r) {
        long outcome[2];
        // Waits for the run itself plus two minutes: 120500 ms for half a second. The index is
        // checked before it is used as a subscript.
        ok = read_all(results[0], outcome, sizeof outcome, static_cast<int>(seconds * 1000) + 120000) &&
             outcome[1] >= 0 && outcome[0] >= 0 && static_cast<std::size_t>(outcome[0]) < counts.size();
        if (ok)
            counts[static_cast<std::size_t>(outcome[0])] = outcome[1];
    }
    // After a failure, children may still be waiting or working, so they are killed first;
    // otherwise `waitpid` would block on them. In both cases it reaps them, leaving no zombies for
    // the next run.
    for (pid_t pid : children) {
        if (!ok)
            ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {ready[0], ready[1], go[0], go[1], results[0], results[1]})
        ::close(fd);
    if (!ok)
        return {};
    return counts;
}

} // namespace bench
