// The frame shared by every system under benchmark: the shapes of the stores,
// the keys and values, the store interface each system implements, and the
// runs of several processes at once.
#ifndef KESTRIN_BENCH_HPP
#define KESTRIN_BENCH_HPP

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A store of `entries` entries with 16-byte keys and values of `value` bytes.
struct Shape {
    long entries;
    std::size_t value;
    std::string label() const { return std::to_string(entries) + "x" + std::to_string(value) + "B"; }
};

// KESTRIN_BENCH_SMOKE=1 shrinks every size and duration, so that a run only
// shows that each benchmark works.
bool smoke();

// The key of entry `i`: 16 bytes.
std::string key_of(long i);

// A value of `size` bytes; `variant` changes its bytes, not its length.
std::string value_of(std::size_t size, int variant = 0);

// A cheap generator of entry indexes, so that reads hit the store at random.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    long below(long n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<long>(state_ % static_cast<std::uint64_t>(n));
    }

  private:
    std::uint64_t state_;
};

// One store of one system, filled with the entries of its shape. Reads copy
// the value out, as a caller would get it.
class Subject {
  public:
    Subject() = default;
    Subject(const Subject &) = delete;
    Subject &operator=(const Subject &) = delete;
    virtual ~Subject() = default;

    virtual std::string get(const std::string &key) = 0;
    virtual void put(const std::string &key, std::string_view value) = 0;
    virtual void erase(const std::string &key) = 0;
    // Stores only when absent; true when it did.
    virtual bool insert(const std::string &key, std::string_view value) = 0;
    // Adds 1 to a decimal counter and returns the count.
    virtual long long add(const std::string &key) = 0;
    // `n` reads in one transaction (or view, or round trip); returns the bytes read.
    virtual std::size_t read_batch(const std::string *keys, std::size_t n) = 0;
    // `n` writes in one transaction (or round trip).
    virtual void write_batch(const std::string *keys, std::size_t n, std::string_view value) = 0;
    // Lists the entries whose keys `pattern` (ECMAScript) matches whole,
    // every entry for the empty pattern; returns how many.
    virtual std::size_t list(const std::string &pattern) = 0;
    // Bytes of memory the store takes per entry.
    virtual double bytes_per_entry() = 0;
    // The same store opened again, for use in a forked child.
    virtual std::unique_ptr<Subject> reopen() = 0;
    // Requests sent `n` at a time without waiting for each answer (servers).
    virtual std::size_t pipelined_gets(const std::string *keys, std::size_t n);
    virtual void pipelined_puts(const std::string *keys, std::size_t n, std::string_view value);
};

// A system under benchmark: how to make its store of a shape, and which
// workloads it runs ("get", "set-new", ...; see kestrin_bench.cpp).
struct System {
    std::string name;
    std::function<std::unique_ptr<Subject>(const Shape &)> make;
    std::vector<std::string> workloads;
};

// Registers the benchmarks of `system` for every shape.
void register_system(const System &system);

// The work of one process in a run of several: made in the child (where it
// opens its own handles), then run until the deadline; returns the
// operations it did.
using Loop = std::function<long(Clock::time_point deadline)>;
using Role = std::function<Loop()>;

// Runs each of `roles` in a process of its own, all started together, for
// `seconds`. Returns the operations of each, in order; empty when a process
// failed.
std::vector<long> together(const std::vector<Role> &roles, double seconds);

// A unique name for this run's objects (stores, files).
std::string run_name(const std::string &what);

// Registration of the peers, when they were found at build time.
void register_kestrin();
void register_changes();
void register_lmdb();
void register_redis();
void register_sqlite();

} // namespace bench

#endif
