// Kestrin under the workloads, beside the floor (the bare segment look-up and
// copy, without the store lock) and the store's operations as they were
// before views and the fast read path (the store lock with the index's own
// mutex, and a byte-by-byte replacement).
//
// Run everything with scripts/bench.sh; build/bench/kestrin-bench runs alone
// too (--benchmark_filter=kestrin/ for Kestrin's rows).
#include "bench.hpp"

#include <kestrin.hpp>
#include <record.hpp>

#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>

#include <semaphore.h>

namespace bench {
namespace {

namespace bip = boost::interprocess;
using Mutex = bip::interprocess_upgradable_mutex;

class KestrinSubject : public Subject {
  public:
    // A new store of `shape`, filled; removed with the subject. Without
    // `recorded`, the store's holder record is taken out before the handle
    // that the workloads use opens it: the same operations, unrecorded.
    explicit KestrinSubject(const Shape &shape, bool recorded = true)
        : name_(run_name("kestrin-" + shape.label())), owner_(true),
          handle_(std::make_unique<Kestrin>(name_, segment_size(shape), ReadWrite)) {
        const std::string value = value_of(shape.value);
        for (long i = 0; i < shape.entries; ++i)
            handle_->set(std::string_view(key_of(i)), value);
        entries_ = shape.entries;
        if (!recorded) {
            handle_.reset();
            Segment(bip::open_only, name_.c_str()).destroy<kestrin_detail::HolderRecord>(bip::unique_instance);
            handle_ = std::make_unique<Kestrin>(name_, segment_size(shape), ReadWrite);
        }
    }
    // Another handle on the store `name`.
    explicit KestrinSubject(const std::string &name)
        : name_(name), owner_(false), handle_(std::make_unique<Kestrin>(name, 0U + 4096, ReadWrite)) {}
    KestrinSubject(const KestrinSubject &) = delete;
    KestrinSubject &operator=(const KestrinSubject &) = delete;
    ~KestrinSubject() override {
        if (!owner_)
            return;
        handle_->remove();
        handle_.reset();
        ::sem_unlink(("/" + name_).c_str());
    }

    std::string get(const std::string &key) override { return handle_->get(key); }
    void put(const std::string &key, std::string_view value) override { handle_->set(std::string_view(key), value); }
    void erase(const std::string &key) override { handle_->rm(key); }
    bool insert(const std::string &key, std::string_view value) override { return handle_->set_if_absent(key, value); }
    long long add(const std::string &key) override { return handle_->add(key); }
    std::size_t read_batch(const std::string *keys, std::size_t n) override {
        std::size_t bytes = 0;
        handle_->view([&](Kestrin::View &v) {
            for (std::size_t i = 0; i < n; ++i)
                if (const auto value = v.find(keys[i]))
                    bytes += value->size();
        });
        return bytes;
    }
    void write_batch(const std::string *keys, std::size_t n, std::string_view value) override {
        handle_->update([&](Kestrin::Txn &t) {
            for (std::size_t i = 0; i < n; ++i)
                t.set(keys[i], value);
        });
    }
    std::size_t list(const std::string &pattern) override {
        std::size_t n = 0;
        handle_->ls([&](std::string key, std::string value) { n += !key.empty() && value.size() < (1U << 30); },
                    pattern);
        return n;
    }
    double bytes_per_entry() override {
        const KestrinStats stats = handle_->stat();
        return static_cast<double>(stats.size - stats.free_bytes) / static_cast<double>(entries_);
    }
    std::unique_ptr<Subject> reopen() override { return std::make_unique<KestrinSubject>(name_); }

    const std::string &name() const { return name_; }

  private:
    static unsigned int segment_size(const Shape &shape) {
        // Room for the entries and for the new keys that workloads add.
        const std::size_t per_entry = shape.value + 256;
        return static_cast<unsigned int>((64U << 20) + (shape.entries + 10000) * per_entry);
    }

    std::string name_;
    bool owner_;
    std::unique_ptr<Kestrin> handle_;
    long entries_ = 1;
};

// The segment of a Kestrin store used directly. `bare` reads take no lock at
// all (the floor), and its replacement takes only the store lock; `locked`
// reads take the store lock too, without the holder record; `before` takes
// the store lock and the index's own mutex, and replaces byte by byte, as
// the store's operations did before views and the fast read path.
enum class Mode { bare, locked, before };

class SegmentSubject : public Subject {
  public:
    SegmentSubject(const Shape &shape, Mode mode)
        : store_(std::make_shared<KestrinSubject>(shape)), mode_(mode),
          segment_(bip::open_only, store_->name().c_str()) {
        mutex_ = &segment_.find<Kestrin::SharedLock>("__magic__").first->mutex;
    }
    SegmentSubject(std::shared_ptr<KestrinSubject> store, Mode mode)
        : store_(std::move(store)), mode_(mode), segment_(bip::open_only, store_->name().c_str()) {
        mutex_ = &segment_.find<Kestrin::SharedLock>("__magic__").first->mutex;
    }

    std::string get(const std::string &key) override {
        if (mode_ == Mode::bare)
            return copy(segment_.find_no_lock<SegmentString>(key.c_str()).first);
        bip::sharable_lock<Mutex> hold(*mutex_);
        if (mode_ == Mode::locked)
            return copy(segment_.find_no_lock<SegmentString>(key.c_str()).first);
        return copy(segment_.find<SegmentString>(key.c_str()).first);
    }
    void put(const std::string &key, std::string_view value) override {
        bip::scoped_lock<Mutex> hold(*mutex_);
        if (mode_ != Mode::before) {
            SegmentString *entry = segment_.find_no_lock<SegmentString>(key.c_str()).first;
            entry->assign(static_cast<const char *>(value.data()), value.size());
            return;
        }
        SegmentString *entry = segment_.find<SegmentString>(key.c_str()).first;
        // A range of non-const pointers, copied byte by byte.
        char *first = const_cast<char *>(value.data());
        entry->assign(first, first + value.size());
    }
    std::size_t read_batch(const std::string *keys, std::size_t n) override {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (const SegmentString *entry = segment_.find_no_lock<SegmentString>(keys[i].c_str()).first)
                bytes += entry->size();
        return bytes;
    }
    void write_batch(const std::string *keys, std::size_t n, std::string_view value) override {
        for (std::size_t i = 0; i < n; ++i)
            put(keys[i], value);
    }
    double bytes_per_entry() override { return store_->bytes_per_entry(); }
    std::unique_ptr<Subject> reopen() override { return std::make_unique<SegmentSubject>(store_, mode_); }

    void erase(const std::string &) override { unsupported(); }
    bool insert(const std::string &, std::string_view) override { return unsupported(); }
    long long add(const std::string &) override { return unsupported(); }
    std::size_t list(const std::string &) override { return unsupported(); }

  private:
    static int unsupported() { throw std::logic_error("not a workload of the bare segment"); }
    static std::string copy(const SegmentString *entry) {
        return entry != nullptr ? std::string(entry->data(), entry->size()) : std::string();
    }

    std::shared_ptr<KestrinSubject> store_;
    Mode mode_;
    Segment segment_;
    Mutex *mutex_ = nullptr;
};

} // namespace

void register_kestrin() {
    register_system({"kestrin",
                     [](const Shape &shape) { return std::make_unique<KestrinSubject>(shape); },
                     {"get", "set-new", "insert-new", "replace", "churn", "add", "read64", "write64", "ls", "crowd-get",
                      "crowd-read64", "writer-readers", "writer-readers64"}});
    // What the holder record costs: the same store without it.
    register_system({"unrecorded",
                     [](const Shape &shape) { return std::make_unique<KestrinSubject>(shape, false); },
                     {"get", "ls", "crowd-get", "writer-readers"}});
    register_system({"floor",
                     [](const Shape &shape) { return std::make_unique<SegmentSubject>(shape, Mode::bare); },
                     {"get", "replace", "read64", "crowd-get"}});
    register_system({"locked",
                     [](const Shape &shape) { return std::make_unique<SegmentSubject>(shape, Mode::locked); },
                     {"get", "crowd-get"}});
    register_system({"before",
                     [](const Shape &shape) { return std::make_unique<SegmentSubject>(shape, Mode::before); },
                     {"get", "replace", "crowd-get", "writer-readers"}});
}

} // namespace bench

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench::register_kestrin();
#ifdef KESTRIN_BENCH_LMDB
    bench::register_lmdb();
#endif
#ifdef KESTRIN_BENCH_REDIS
    bench::register_redis();
#endif
#ifdef KESTRIN_BENCH_SQLITE
    bench::register_sqlite();
#endif
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
