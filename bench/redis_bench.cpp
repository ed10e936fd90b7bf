// Redis through hiredis over the Unix socket named by KESTRIN_BENCH_REDIS
// (scripts/bench.sh starts a server of its own there): one command per round
// trip, and pipelined by 100. Each shape has a database of its own.
#include "bench.hpp"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace bench {
namespace {

using Reply = std::unique_ptr<redisReply, void (*)(void *)>;

// Holds one connection and the number of its database. Single commands go through command(), which
// sends and waits. Pipelines queue commands with redisAppendCommand and then call reply() once for
// each. The two must balance: a reply left unread would be taken as the answer to the next
// command.
class RedisSubject : public Subject {
  public:
    // Connects first, because FLUSHDB empties whichever database the connection has selected.
    RedisSubject(const Shape &shape, int database) : database_(database), entries_(shape.entries) {
        connect();
        command("FLUSHDB");
        const std::string value = value_of(shape.value);
        // The fill is pipelined in batches, which bounds how many replies are outstanding. For
        // 2500 entries the batches hold 1000, 1000 and 500 commands.
        constexpr long batch = 1000;
        for (long first = 0; first < shape.entries; first += batch) {
            const long last = std::min(shape.entries, first + batch);
            for (long i = first; i < last; ++i) {
                const std::string key = key_of(i);
                redisAppendCommand(context_.get(), "SET %b %b", key.data(), key.size(), value.data(), value.size());
            }
            for (long i = first; i < last; ++i)
                reply();
        }
    }
    // Opens another connection to a database already filled, so nothing is flushed or written
    // here.
    RedisSubject(int database, long entries) : database_(database), entries_(entries) { connect(); }

    std::string get(const std::string &key) override {
        const Reply r = command("GET %b", key.data(), key.size());
        // A missing key gives a nil reply, which becomes an empty string. The %b arguments are
        // pointer and length pairs, so keys and values may hold any bytes.
        return r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string();
    }
    void put(const std::string &key, std::string_view value) override {
        command("SET %b %b", key.data(), key.size(), value.data(), value.size());
    }
    void erase(const std::string &key) override { command("DEL %b", key.data(), key.size()); }
    bool insert(const std::string &key, std::string_view value) override {
        const Reply r = command("SET %b %b NX", key.data(), key.size(), value.data(), value.size());
        // With NX the server answers with a status when it stored the value and with nil when the
        // key already existed.
        return r->type == REDIS_REPLY_STATUS;
    }
    // INCR treats a missing key as 0, so the first call returns 1. A value that is not an integer
    // brings an error reply, and command() throws. The temporary Reply lives until the integer has
    // been read.
    long long add(const std::string &key) override { return command("INCR %b", key.data(), key.size())->integer; }
    // One round trip: MULTI, the gets, EXEC.
    std::size_t read_batch(const std::string *keys, std::size_t n) override {
        redisAppendCommand(context_.get(), "MULTI");
        for (std::size_t i = 0; i < n; ++i)
            redisAppendCommand(context_.get(), "GET %b", keys[i].data(), keys[i].size());
        redisAppendCommand(context_.get(), "EXEC");
        // Drops the answer to MULTI and the n "QUEUED" answers; the values come together in the
        // array that answers EXEC. For n = 64 that is 65 replies dropped and the 66th kept.
        for (std::size_t i = 0; i < n + 1; ++i)
            reply();
        const Reply all = reply();
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < all->elements; ++i)
            bytes += all->element[i]->len;
        return bytes;
    }
    void write_batch(const std::string *keys, std::size_t n, std::string_view value) override {
        redisAppendCommand(context_.get(), "MULTI");
        for (std::size_t i = 0; i < n; ++i)
            redisAppendCommand(context_.get(), "SET %b %b", keys[i].data(), keys[i].size(), value.data(), value.size());
        redisAppendCommand(context_.get(), "EXEC");
        // One reply each for MULTI, the n SETs and EXEC, so 66 when n is 64.
        for (std::size_t i = 0; i < n + 2; ++i)
            reply();
    }
    // Without MULTI, commands of other clients may run between these gets. Replies come back in
    // the order of the commands. The appended commands wait in the client's buffer until the first
    // reply() sends them.
    std::size_t pipelined_gets(const std::string *keys, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i)
            redisAppendCommand(context_.get(), "GET %b", keys[i].data(), keys[i].size());
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i)
            bytes += reply()->len;
        return bytes;
    }
    void pipelined_puts(const std::string *keys, std::size_t n, std::string_view value) override {
        for (std::size_t i = 0; i < n; ++i)
            redisAppendCommand(context_.get(), "SET %b %b", keys[i].data(), keys[i].size(), value.data(), value.size());
        for (std::size_t i = 0; i < n; ++i)
            reply();
    }
    // SCAN in steps of 1000 keys, each step's values in one MGET.
    std::size_t list(const std::string &pattern) override {
        const std::regex filter(pattern.empty() ? ".*" : pattern);
        std::size_t n = 0;
        std::string cursor = "0";
        do {
            // The reply has two elements: the next cursor and an array of keys. A cursor of "0"
            // both starts the scan and marks its end. COUNT is a hint, so a step may bring more or
            // fewer keys, or none.
            const Reply step = command("SCAN %s COUNT 1000", cursor.c_str());
            cursor.assign(step->element[0]->str, step->element[0]->len);
            const redisReply *keys = step->element[1];
            // Slot 0 is the command name, 4 bytes long. The key pointers added below point into
            // step, which must stay alive until the MGET is sent.
            std::vector<const char *> argv{"MGET"};
            std::vector<std::size_t> lengths{4};
            for (std::size_t i = 0; i < keys->elements; ++i) {
                const std::string key(keys->element[i]->str, keys->element[i]->len);
                if (!pattern.empty() && !std::regex_match(key, filter))
                    continue;
                argv.push_back(keys->element[i]->str);
                lengths.push_back(keys->element[i]->len);
            }
            // No key matched, and MGET without keys is an error. In a do-while, continue jumps to
            // the condition, so the scan still goes on from the new cursor.
            if (argv.size() == 1)
                continue;
            const Reply values(static_cast<redisReply *>(redisCommandArgv(context_.get(), static_cast<int>(argv.size()),
                                                                          argv.data(), lengths.data())),
                               freeReplyObject);
            if (!values)
                throw std::runtime_error("redis: connection lost");
            for (std::size_t i = 0; i < values->elements; ++i)
                n += std::string(values->element[i]->str, values->element[i]->len).size() < (1U << 30);
        } while (cursor != "0");
        return n;
    }
    double bytes_per_entry() override {
        const Reply info = command("INFO memory");
        const std::string text(info->str, info->len);
        // The colon keeps longer names such as used_memory_human from matching. The label is 12
        // characters long, so the number starts at at + 12, and stod stops at the line end. The
        // figure covers the whole server, not just this database.
        const auto at = text.find("used_memory:");
        return std::stod(text.substr(at + 12)) / static_cast<double>(entries_);
    }
    std::unique_ptr<Subject> reopen() override { return std::make_unique<RedisSubject>(database_, entries_); }

  private:
    // An unset variable and an empty one are treated alike: both throw.
    static std::string socket() {
        const char *path = std::getenv("KESTRIN_BENCH_REDIS");
        if (path == nullptr || *path == '\0')
            throw std::runtime_error("redis: KESTRIN_BENCH_REDIS names no socket");
        return path;
    }
    void connect() {
        context_.reset(redisConnectUnix(socket().c_str()));
        // hiredis reports failure in two ways: a null context, or a context with err set.
        if (!context_ || context_->err)
            throw std::runtime_error("redis: cannot connect to " + socket());
        // The selected database belongs to the connection, so each new handle has to choose it
        // again.
        command("SELECT %d", database_);
    }
    // Throws on a lost connection and on an error reply, so callers can go straight to the type
    // they expect. The arguments pass through C varargs and must match the format exactly: %b
    // takes a pointer and a size_t, %d an int.
    template <class... Args> Reply command(const char *format, Args... args) {
        Reply r(static_cast<redisReply *>(redisCommand(context_.get(), format, args...)), freeReplyObject);
        if (!r)
            throw std::runtime_error("redis: connection lost");
        if (r->type == REDIS_REPLY_ERROR)
            throw std::runtime_error("redis: " + std::string(r->str, r->len));
        return r;
    }
    // Takes the next reply in the pipeline, sending the queued commands first if nothing has been
    // received yet. Unlike command(), it hands error replies back to the caller.
    Reply reply() {
        void *r = nullptr;
        if (redisGetReply(context_.get(), &r) != REDIS_OK || r == nullptr)
            throw std::runtime_error("redis: connection lost");
        return Reply(static_cast<redisReply *>(r), freeReplyObject);
    }

    std::unique_ptr<redisContext, void (*)(redisContext *)> context_{nullptr, redisFree};
    int database_;
    long entries_;
};

} // namespace

void register_redis() {
    register_system({"redis",
                     [](const Shape &shape) {
                         // Shared by all calls, so successive subjects get databases 1 to 15 in
                         // turn and the 16th gets 1 again, flushing what was there. Database 0 is
                         // not used.
                         static int databases = 0;
                         return std::make_unique<RedisSubject>(shape, 1 + databases++ % 15);
                     },
                     {"get", "set-new", "insert-new", "replace", "churn", "add", "read64", "write64",
                      "get-pipelined100", "set-pipelined100", "ls"}});
}

} // namespace bench
