// LMDB on /dev/shm in its fastest settings for one host: no syncs, with and
// without a writable map; one write transaction per single-key write; one
// read transaction per handle, reset and renewed around each read.
#include "bench.hpp"

#include <lmdb.h>

#include <charconv>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {
namespace {

void check(int rc, const char *what) {
    if (rc != MDB_SUCCESS)
        throw std::runtime_error(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
}

// Wraps the bytes without copying, so the string must outlive the LMDB call. The const_cast is
// needed because mv_data is a plain void pointer; the puts and gets here do not write through it.
MDB_val val_of(std::string_view s) { return {s.size(), const_cast<char *>(s.data())}; }

// Owns one environment and at most one read transaction, reader_. The public operations do their
// work through read() or write(), which open and close the transaction around a lambda. Whatever
// mdb_get returns points into the map and holds only inside that lambda.
class LmdbSubject : public Subject {
  public:
    // A new environment of `shape` in a directory of its own, filled.
    LmdbSubject(const Shape &shape, bool writemap)
        : dir_("/dev/shm/" + run_name("lmdb-" + shape.label() + (writemap ? "-writemap" : ""))), owner_(true),
          writemap_(writemap), entries_(shape.entries) {
        // LMDB wants the directory to exist already. mkdir also fails if the name is taken, so a
        // fill starts from an empty environment.
        if (::mkdir(dir_.c_str(), 0700) != 0)
            throw std::runtime_error("lmdb: cannot make " + dir_);
        // The map size is a ceiling on growth, with room for 10000 entries beyond the fill and 256
        // bytes of overhead each. For 1000 entries of 100 bytes: 11000 * 356 * 3 + 268435456 =
        // 280183456 bytes.
        map_size_ = (shape.entries + 10000) * (shape.value + 256) * 3 + (256UL << 20);
        open();
        const std::string value = value_of(shape.value);
        // The whole fill is one transaction, so it costs a single commit.
        MDB_txn *txn = nullptr;
        check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
        for (long i = 0; i < shape.entries; ++i) {
            const std::string key = key_of(i);
            MDB_val k = val_of(key);
            MDB_val v = val_of(value);
            check(mdb_put(txn, dbi_, &k, &v, 0), "fill");
        }
        check(mdb_txn_commit(txn), "commit");
    }
    // Joins an environment that another subject made. With owner_ false, the destructor closes
    // this handle but leaves the files to their owner.
    LmdbSubject(const std::string &dir, bool writemap, std::size_t map_size, long entries)
        : dir_(dir), owner_(false), writemap_(writemap), map_size_(map_size), entries_(entries) {
        open();
    }
    // A copy would close the same environment and abort the same reader twice.
    LmdbSubject(const LmdbSubject &) = delete;
    LmdbSubject &operator=(const LmdbSubject &) = delete;
    ~LmdbSubject() override {
        // LMDB requires transactions to be finished before their environment is closed, so the
        // reader goes first. The two files must then go before rmdir, which removes only empty
        // directories.
        if (reader_ != nullptr)
            mdb_txn_abort(reader_);
        mdb_env_close(env_);
        if (owner_) {
            ::unlink((dir_ + "/data.mdb").c_str());
            ::unlink((dir_ + "/lock.mdb").c_str());
            ::rmdir(dir_.c_str());
        }
    }

    // Returns an empty string for a missing key, the same as for an empty value. The bytes are
    // copied inside the lambda because read() gives up the snapshot right after it.
    std::string get(const std::string &key) override {
        std::string out;
        read([&](MDB_txn *txn) {
            MDB_val k = val_of(key);
            MDB_val v;
            if (mdb_get(txn, dbi_, &k, &v) == MDB_SUCCESS)
                out.assign(static_cast<const char *>(v.mv_data), v.mv_size);
        });
        return out;
    }
    void put(const std::string &key, std::string_view value) override {
        write([&](MDB_txn *txn) { put_in(txn, key, value, 0); });
    }
    void erase(const std::string &key) override {
        write([&](MDB_txn *txn) {
            MDB_val k = val_of(key);
            const int rc = mdb_del(txn, dbi_, &k, nullptr);
            // Erasing a key that is not there counts as success; other errors throw, and write()
            // then aborts.
            if (rc != MDB_NOTFOUND)
                check(rc, "del");
        });
    }
    bool insert(const std::string &key, std::string_view value) override {
        bool inserted = false;
        write([&](MDB_txn *txn) { inserted = put_in(txn, key, value, MDB_NOOVERWRITE); });
        return inserted;
    }
    long long add(const std::string &key) override {
        long long count = 0;
        // The read and the put share one write transaction, and LMDB admits one writer at a time,
        // so concurrent adds are not lost. A stored "41" becomes "42"; a missing key starts from 0
        // and becomes "1".
        write([&](MDB_txn *txn) {
            MDB_val k = val_of(key);
            MDB_val v;
            if (mdb_get(txn, dbi_, &k, &v) == MDB_SUCCESS) {
                const char *first = static_cast<const char *>(v.mv_data);
                std::from_chars(first, first + v.mv_size, count);
            }
            ++count;
            // A long long needs at most 20 characters, sign included, and to_chars adds no
            // terminator, hence the length taken from end.
            char text[24];
            const auto end = std::to_chars(std::begin(text), std::end(text), count).ptr;
            put_in(txn, key, std::string_view(text, static_cast<std::size_t>(end - text)), 0);
        });
        return count;
    }
    std::size_t read_batch(const std::string *keys, std::size_t n) override {
        std::size_t bytes = 0;
        // All n lookups see the same snapshot. Missing keys add nothing to the sum.
        read([&](MDB_txn *txn) {
            for (std::size_t i = 0; i < n; ++i) {
                MDB_val k = val_of(keys[i]);
                MDB_val v;
                if (mdb_get(txn, dbi_, &k, &v) == MDB_SUCCESS)
                    bytes += v.mv_size;
            }
        });
        return bytes;
    }
    void write_batch(const std::string *keys, std::size_t n, std::string_view value) override {
        write([&](MDB_txn *txn) {
            for (std::size_t i = 0; i < n; ++i)
                put_in(txn, keys[i], value, 0);
        });
    }
    std::size_t list(const std::string &pattern) override {
        // An empty pattern skips matching altogether; ".*" only gives the regex something valid to
        // compile. A match must cover the whole key.
        const std::regex filter(pattern.empty() ? ".*" : pattern);
        std::size_t n = 0;
        read([&](MDB_txn *txn) {
            MDB_cursor *cursor = nullptr;
            check(mdb_cursor_open(txn, dbi_, &cursor), "cursor");
            MDB_val k;
            MDB_val v;
            for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
                 rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
                std::string key(static_cast<const char *>(k.mv_data), k.mv_size);
                if (!pattern.empty() && !std::regex_match(key, filter))
                    continue;
                // Key and value are copied out of the map, so a listing pays for reading the bytes
                // and not just for walking the keys.
                std::string value(static_cast<const char *>(v.mv_data), v.mv_size);
                n += !key.empty() && value.size() < (1U << 30);
            }
            // Ending a read-only transaction does not free its cursors, so this one is closed by
            // hand.
            mdb_cursor_close(cursor);
        });
        return n;
    }
    double bytes_per_entry() override {
        MDB_envinfo info;
        MDB_stat stat;
        check(mdb_env_info(env_, &info), "info");
        check(mdb_env_stat(env_, &stat), "stat");
        // Page numbers start at 0, hence the + 1. With last page 255, pages of 4096 bytes and 1000
        // entries: 256 * 4096 / 1000 = 1048.576. The divisor is the count at the fill, not the
        // current one.
        return static_cast<double>(info.me_last_pgno + 1) * stat.ms_psize / static_cast<double>(entries_);
    }
    std::unique_ptr<Subject> reopen() override {
        return std::make_unique<LmdbSubject>(dir_, writemap_, map_size_, entries_);
    }

  private:
    void open() {
        check(mdb_env_create(&env_), "create");
        // Map size and reader limit are set between create and open; LMDB refuses a new reader
        // limit once the environment is open.
        check(mdb_env_set_mapsize(env_, map_size_), "mapsize");
        check(mdb_env_set_maxreaders(env_, 256), "maxreaders");
        const unsigned flags = MDB_NOSYNC | MDB_NOMETASYNC | MDB_NORDAHEAD | (writemap_ ? MDB_WRITEMAP : 0U);
        check(mdb_env_open(env_, dir_.c_str(), flags, 0600), "open");
        MDB_txn *txn = nullptr;
        check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
        // A null name means the main, unnamed database. The handle becomes usable by later
        // transactions only once this one commits.
        check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
        check(mdb_txn_commit(txn), "commit");
    }
    // The first call begins the reader and later calls renew it, which takes a fresh snapshot and
    // so sees the latest commits. The reset afterwards drops the snapshot, letting writers reuse
    // old pages, but keeps the handle. Without MDB_NOTLS the reader slot is tied to the thread, so
    // a subject's reads belong on one thread.
    template <class Fn> void read(const Fn &fn) {
        if (reader_ == nullptr)
            check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "begin read");
        else
            check(mdb_txn_renew(reader_), "renew");
        fn(reader_);
        mdb_txn_reset(reader_);
    }
    template <class Fn> void write(const Fn &fn) {
        MDB_txn *txn = nullptr;
        check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
        try {
            fn(txn);
        } catch (...) {
            // An unfinished write transaction would keep the writer lock and block the next
            // writer. The commit stays outside the try because it frees the transaction even when
            // it fails, and an abort after it would free it twice.
            mdb_txn_abort(txn);
            throw;
        }
        check(mdb_txn_commit(txn), "commit");
    }
    // Returns false only when MDB_NOOVERWRITE meets an existing key, whose value then stays. With
    // flags 0 an existing value is replaced.
    bool put_in(MDB_txn *txn, std::string_view key, std::string_view value, unsigned flags) {
        MDB_val k = val_of(key);
        MDB_val v = val_of(value);
        const int rc = mdb_put(txn, dbi_, &k, &v, flags);
        if (rc == MDB_KEYEXIST)
            return false;
        check(rc, "put");
        return true;
    }

    std::string dir_;
    bool owner_;
    bool writemap_;
    std::size_t map_size_ = 0;
    long entries_;
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *reader_ = nullptr;
};

const std::vector<std::string> lmdb_workloads = {
    "get", "set-new",   "insert-new",   "replace",        "churn",           "add", "read64", "write64",
    "ls",  "crowd-get", "crowd-read64", "writer-readers", "writer-readers64"};

} // namespace

void register_lmdb() {
    register_system(
        {"lmdb", [](const Shape &shape) { return std::make_unique<LmdbSubject>(shape, false); }, lmdb_workloads});
    // The writable-map variant leaves out "ls" and the two crowd workloads.
    register_system({"lmdb-writemap",
                     [](const Shape &shape) { return std::make_unique<LmdbSubject>(shape, true); },
                     {"get", "set-new", "insert-new", "replace", "churn", "add", "read64", "write64", "writer-readers",
                      "writer-readers64"}});
}

} // namespace bench
