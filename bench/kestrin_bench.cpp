// Costs of the entry operations on a store of N entries with 16-byte keys and
// 100-byte values. Run: build/bench/kestrin-bench (configure with
// -DKESTRIN_BUILD_BENCH=ON).
#include <kestrin.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <semaphore.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string key_of(long i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "key-%012ld", i);
    return buf;
}

// A store of `entries` entries, removed when the benchmark ends.
class Store {
  public:
    explicit Store(long entries)
        : name_("kestrin-bench-" + std::to_string(::getpid())),
          handle_(std::make_unique<Kestrin>(name_, static_cast<unsigned int>(64 << 20) + entries * 400, ReadWrite)) {
        for (long i = 0; i < entries; ++i)
            keys_.push_back(key_of(i));
        for (auto &key : keys_)
            handle_->set(key, std::string(100, 'v'));
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    ~Store() {
        handle_->remove();
        handle_.reset();
        ::sem_unlink(("/" + name_).c_str());
    }
    Kestrin &handle() { return *handle_; }
    std::string &key(std::size_t i) { return keys_[i % keys_.size()]; }

  private:
    std::string name_;
    std::unique_ptr<Kestrin> handle_;
    std::vector<std::string> keys_;
};

void Get(benchmark::State &state) {
    Store store(state.range(0));
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.handle().get(store.key(i++ * 7919)));
}

void SetReplace(benchmark::State &state) {
    Store store(state.range(0));
    std::size_t i = 0;
    const std::string value(100, 'w');
    for (auto _ : state)
        benchmark::DoNotOptimize(store.handle().set(store.key(i++ * 7919), value));
}

void SetAndRemove(benchmark::State &state) {
    Store store(state.range(0));
    std::string key = "fresh-key-000000";
    const std::string value(100, 'n');
    for (auto _ : state) {
        store.handle().set(key, value);
        store.handle().rm(key);
    }
}

void ListAll(benchmark::State &state) {
    Store store(state.range(0));
    for (auto _ : state) {
        std::size_t bytes = 0;
        store.handle().ls([&](std::string key, std::string value) { bytes += key.size() + value.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ListFiltered(benchmark::State &state) {
    Store store(state.range(0));
    for (auto _ : state) {
        std::size_t n = 0;
        store.handle().ls([&](std::string, std::string) { ++n; }, "key-0+1[0-9]");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(Get)->Arg(10000)->Arg(1000000);
BENCHMARK(SetReplace)->Arg(10000)->Arg(1000000);
BENCHMARK(SetAndRemove)->Arg(10000);
BENCHMARK(ListAll)->Arg(10000);
BENCHMARK(ListFiltered)->Arg(10000);

BENCHMARK_MAIN();
