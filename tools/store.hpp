// How the tool opens the store of a run and reads it whole.
#ifndef KESTRIN_TOOL_STORE_HPP
#define KESTRIN_TOOL_STORE_HPP

#include "dump.hpp"
#include "signals.hpp"

#include <kestrin.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kestrin_tool {

// The size of a store that set creates without --size.
constexpr unsigned int default_size = 1U << 20;

// The handle options of this run: its wait bound.
void set_timeout(double seconds);

// A write's turn: waits, with signals as they are, until the store lock
// could be had exclusively (fails with status 2 when it cannot within the
// run's bound), then holds signals back until it goes. So a writer waiting
// on a stuck store can still be interrupted, and one that writes cannot.
class WriteTurn {
  public:
    explicit WriteTurn(Kestrin &store) : waited_(store) {}

  private:
    struct Waited {
        explicit Waited(Kestrin &store);
    } waited_;
    DeferSignals defer_;
};

// A handle on the store of this run, creating it of `size` bytes when absent
// (a read-only handle too: use open_existing to read).
std::unique_ptr<Kestrin> open_handle(unsigned int size, KestrinAccessType access);

// A handle on a store that must exist already; fails with status 1, and
// creates nothing, when it does not.
std::unique_ptr<Kestrin> open_existing(KestrinAccessType access);

struct OpenedStore {
    std::unique_ptr<Kestrin> handle;
    bool created = false;
};

// A read-write handle, and whether this run created the store.
OpenedStore open_or_create(unsigned int size);

// A read-only handle on the store `name`, with the options of this run.
std::unique_ptr<Kestrin> open_named(const std::string &name);

// The wait bound of this run (zero: none).
std::chrono::milliseconds run_timeout();

// Every entry, under one shared hold of the store lock: a snapshot.
std::vector<DumpEntry> snapshot(Kestrin &store, const std::string &pattern = "");

} // namespace kestrin_tool

#endif
