// SQLite in WAL mode on /dev/shm, with prepared statements: one table of
// keys and values, a transaction per write unless batched.
#include "bench.hpp"

#include <sqlite3.h>

#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace bench {
namespace {

// Owns one prepared statement. A use goes bind, step, read the columns, reset; the reset makes it
// ready for the next key.
class Statement {
  public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
    // A copy would finalize the same statement twice.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Parameters count from 1, columns from 0. SQLITE_STATIC means SQLite keeps the pointer and
    // makes no copy, so the bytes must stay alive and unchanged until the reset.
    Statement &bind(int at, std::string_view bytes) {
        sqlite3_bind_blob(stmt_, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        return *this;
    }
    // Runs to the first row (true) or the end (false).
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
        return rc == SQLITE_ROW;
    }
    // The view points into SQLite's memory and ends with the next step or reset, so callers copy
    // or measure it first. Braces evaluate left to right, so the blob is fetched before its
    // length, the order SQLite advises.
    std::string_view column(int at) const {
        return {static_cast<const char *>(sqlite3_column_blob(stmt_, at)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, at))};
    }
    long long integer(int at) const { return sqlite3_column_int64(stmt_, at); }
    // The reset ends the run, and with it the implicit transaction of a lone statement. It keeps
    // the bindings, so they are cleared separately and no pointer to a caller's bytes remains.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

  private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// One connection with five statements prepared once and reused. Outside an explicit BEGIN, each
// run of a statement is its own transaction; the batches and the fill wrap many runs in one.
class SqliteSubject : public Subject {
  public:
    explicit SqliteSubject(const Shape &shape)
        : path_("/dev/shm/" + run_name("sqlite-" + shape.label()) + ".db"), owner_(true), entries_(shape.entries) {
        open();
        // The table must exist before prepare(), which compiles against it. WITHOUT ROWID keeps
        // the rows in the primary key's own tree, so a lookup by key needs no second search.
        exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
        prepare();
        const std::string value = value_of(shape.value);
        exec("BEGIN");
        for (long i = 0; i < shape.entries; ++i) {
            const std::string key = key_of(i);
            run(*put_, key, value);
        }
        exec("COMMIT");
    }
    // Joins a database that is already filled. It does not own the files, so destroying this
    // handle leaves them in place.
    SqliteSubject(const std::string &path, long entries) : path_(path), owner_(false), entries_(entries) {
        open();
        prepare();
    }
    SqliteSubject(const SqliteSubject &) = delete;
    SqliteSubject &operator=(const SqliteSubject &) = delete;
    ~SqliteSubject() override {
        // sqlite3_close refuses while statements are still open, and members would be destroyed
        // only after this body, so they are released by hand first.
        get_.reset();
        put_.reset();
        del_.reset();
        insert_.reset();
        add_.reset();
        sqlite3_close(db_);
        if (owner_)
            for (const char *suffix : {"", "-wal", "-shm"})
                ::unlink((path_ + suffix).c_str());
    }

    std::string get(const std::string &key) override {
        std::string out;
        get_->bind(1, key);
        if (get_->step())
            out = std::string(get_->column(0));
        get_->reset();
        return out;
    }
    void put(const std::string &key, std::string_view value) override { run(*put_, key, value); }
    void erase(const std::string &key) override {
        del_->bind(1, key).step();
        del_->reset();
    }
    bool insert(const std::string &key, std::string_view value) override {
        run(*insert_, key, value);
        // OR IGNORE turns a duplicate key into a run that changes 0 rows, so a count of 1 means
        // that the key was new.
        return sqlite3_changes(db_) == 1;
    }
    long long add(const std::string &key) override {
        add_->bind(1, key);
        add_->step();
        // One statement inserts 1 for a new key or adds 1 to the stored value, and RETURNING hands
        // back the result: 1 on the first call, 2 on the second. It has to be read before the
        // reset.
        const long long count = add_->integer(0);
        add_->reset();
        return count;
    }
    std::size_t read_batch(const std::string *keys, std::size_t n) override {
        std::size_t bytes = 0;
        // Inside one transaction, all the reads see the same snapshot, taken at the first of them.
        // Missing keys add nothing.
        exec("BEGIN");
        for (std::size_t i = 0; i < n; ++i) {
            get_->bind(1, keys[i]);
            if (get_->step())
                bytes += get_->column(0).size();
            get_->reset();
        }
        exec("COMMIT");
        return bytes;
    }
    void write_batch(const std::string *keys, std::size_t n, std::string_view value) override {
        // Makes the n puts a single transaction with one commit.
        exec("BEGIN");
        for (std::size_t i = 0; i < n; ++i)
            run(*put_, keys[i], value);
        exec("COMMIT");
    }
    std::size_t list(const std::string &pattern) override {
        const std::regex filter(pattern.empty() ? ".*" : pattern);
        // Prepared for each listing and finalized when the function returns, which also ends its
        // read.
        Statement all(db_, "SELECT k, v FROM kv");
        std::size_t n = 0;
        while (all.step()) {
            std::string key(all.column(0));
            if (!pattern.empty() && !std::regex_match(key, filter))
                continue;
            std::string value(all.column(1));
            n += !key.empty() && value.size() < (1U << 30);
        }
        return n;
    }
    double bytes_per_entry() override {
        Statement pages(db_, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
        pages.step();
        // Counts the pages of the database, not the sizes of the -wal and -shm files. For example,
        // 500 pages of 4096 bytes over 1000 entries give 2048. The divisor is the count at the
        // fill.
        return static_cast<double>(pages.integer(0)) / static_cast<double>(entries_);
    }
    std::unique_ptr<Subject> reopen() override { return std::make_unique<SqliteSubject>(path_, entries_); }

  private:
    void open() {
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("sqlite: cannot open " + path_);
        exec("PRAGMA journal_mode=WAL");
        // The WAL mode is stored in the database, but this setting belongs to the connection, so
        // reopened handles need it too. With NORMAL, WAL commits do not sync; checkpoints do.
        exec("PRAGMA synchronous=NORMAL");
    }
    void prepare() {
        get_ = std::make_unique<Statement>(db_, "SELECT v FROM kv WHERE k = ?1");
        put_ = std::make_unique<Statement>(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)");
        del_ = std::make_unique<Statement>(db_, "DELETE FROM kv WHERE k = ?1");
        insert_ = std::make_unique<Statement>(db_, "INSERT OR IGNORE INTO kv (k, v) VALUES (?1, ?2)");
        add_ = std::make_unique<Statement>(
            db_, "INSERT INTO kv (k, v) VALUES (?1, 1) ON CONFLICT (k) DO UPDATE SET v = v + 1 RETURNING v");
    }
    void exec(const char *sql) {
        char *error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // The message is copied before sqlite3_free releases it; freeing a null pointer does
            // nothing.
            const std::string message = error != nullptr ? error : "error";
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + message);
        }
    }
    // For statements whose rows are not needed: one step carries out the whole write. The bound
    // views need to live only until this returns, since the reset drops them.
    static void run(Statement &statement, std::string_view key, std::string_view value) {
        statement.bind(1, key).bind(2, value).step();
        statement.reset();
    }

    std::string path_;
    bool owner_;
    long entries_;
    sqlite3 *db_ = nullptr;
    std::unique_ptr<Statement> get_, put_, del_, insert_, add_;
};

} // namespace

void register_sqlite() {
    register_system({"sqlite",
                     [](const Shape &shape) { return std::make_unique<SqliteSubject>(shape); },
                     {"get", "set-new", "insert-new", "replace", "churn", "add", "read64", "write64", "ls"}});
}

} // namespace bench
