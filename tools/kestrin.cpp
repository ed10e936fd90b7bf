// kestrin: reads and writes Kestrin stores from the shell, one command and
// one store per run (see tools/README.md).
#include "dump.hpp"
#include "escape.hpp"

#include <kestrin.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_tool;

namespace {

// The size of a store that set creates when no --size is given. load uses the size recorded in the
// dump instead.
constexpr unsigned int default_size = 1U << 20;
// Only parse_size applies this floor, to a --size argument. A size from a dump does not pass
// through it; if the segment library finds that one too small, its size_error is reported by main.
constexpr unsigned int min_size = 4096;

// The store of this run, named in every diagnostic once it is known.
std::string store_name;

// An error that ends the run with `code`.
class Failure : public std::runtime_error {
  public:
    // The code becomes the exit status of the process: 1 when a store or key is not found, 2 for
    // the other failures.
    Failure(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// A malformed command line: the message and the command's usage line.
class UsageError : public std::runtime_error {
  public:
    UsageError(const std::string &message, std::string usage) : std::runtime_error(message), usage_(std::move(usage)) {}
    const std::string &usage() const noexcept { return usage_; }

  private:
    std::string usage_;
};

// Throws instead of exiting, so that unwinding closes the store handle and then restores the
// signal mask before main prints the message. std::exit would skip those destructors.
[[noreturn]] void fail(int code, const std::string &message) { throw Failure(code, message); }

// Takes the message by value because the prefix may be cut from it. With store "s", both "full"
// and "kestrin: store \"s\": full" come out as "kestrin: s: full". Until run has set store_name,
// the store part is left out.
void diagnose(std::string message) {
    // The library's messages name the store themselves.
    const std::string library_prefix = "kestrin: store \"" + store_name + "\": ";
    // rfind with position 0 tests the start of the message alone, so the same text further in is
    // left as it is.
    if (message.rfind(library_prefix, 0) == 0)
        message.erase(0, library_prefix.size());
    const std::string line = "kestrin: " + (store_name.empty() ? "" : store_name + ": ") + message + "\n";
    std::fputs(line.c_str(), stderr);
}

// A key or value in a diagnostic: escaped to one line, and shortened.
std::string quoted(std::string_view bytes) {
    // The limit counts escaped characters, not bytes. Thirty bytes that each escape to four
    // characters make 120, which is over 80, so the first 72 characters are kept: 18 of the bytes,
    // then "...".
    std::string text = escape(bytes);
    if (text.size() > 80)
        text = text.substr(0, 72) + "...";
    return "\"" + text + "\"";
}

// Ends the run as a closed pipe ends cat: by SIGPIPE, without a message.
[[noreturn]] void die_of_sigpipe() {
    // main ignores SIGPIPE, and raising an ignored signal does nothing, so the default action has
    // to come back first.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The process may have inherited a mask that blocks SIGPIPE; raise would then just leave the
    // signal pending.
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    std::raise(SIGPIPE);
    // Reached only if the signal did not end the process. The status is what a shell shows for a
    // death by this signal, 128 + 13 = 141 on Linux.
    _exit(128 + SIGPIPE);
}

// Standard output, written with write(2) so that every error is seen.
class Output {
  public:
    // Gathers small pieces so that a listing does not cost one system call per field. With 60000
    // bytes waiting, a put of 10000 would exceed 65536, so the 60000 are written first and the
    // 10000 start the next buffer.
    void put(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > capacity) {
            flush();
            // A piece larger than the whole buffer is written directly. The flush above must come
            // first, or these bytes would overtake the ones put before them.
            if (bytes.size() > capacity) {
                write_all(bytes);
                return;
            }
        }
        buffer_.append(bytes);
    }

    // There is no destructor that does this: bytes still in the buffer when the process ends are
    // lost. main calls it once after a command succeeds; after a failure the remaining bytes are
    // dropped.
    void flush() {
        write_all(buffer_);
        buffer_.clear();
    }

  private:
    static constexpr std::size_t capacity = 1 << 16;

    // write may accept only part of the bytes, as pipes often do, so the loop drops what was taken
    // and offers the rest. Empty input makes no system call.
    static void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EPIPE)
                die_of_sigpipe();
            // A result of 0 sets no errno, so EIO stands in for it. Treating 0 as an error also
            // keeps the loop from spinning without progress.
            if (n <= 0)
                fail(2, std::string("cannot write to standard output: ") + std::strerror(n < 0 ? errno : EIO));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::string buffer_;
};

Output out;

// Reads to the end of the input; empty input gives an empty string. set and load call it before
// they open the store, so a slow producer on the pipe never keeps the store in use.
std::string read_input() {
    std::string data;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A signal handler interrupted the call before any byte arrived; nothing is lost by asking
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(2, std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0)
            return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

// The store lock is not robust: a process that dies holding it, or waiting
// for it as a writer, blocks the store for every process. So the signals
// that end a process by default wait while the tool opens and uses the
// store, and take effect when it is done. (SIGKILL cannot wait.)
class DeferSignals {
  public:
    // Each command declares this object first in the block that uses the store. Locals are
    // destroyed in reverse order, so the handle is closed before the signals can act, also when an
    // exception leaves the block.
    DeferSignals() {
        sigset_t deferred;
        sigemptyset(&deferred);
        for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2})
            sigaddset(&deferred, s);
        pthread_sigmask(SIG_BLOCK, &deferred, &previous_);
    }
    // Puts the saved mask back rather than unblocking the list, so a signal that the parent
    // process had blocked stays blocked. A signal that arrived meanwhile is delivered here.
    ~DeferSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    // A copy would restore the mask a second time, possibly while the store is still in use.
    DeferSignals(const DeferSignals &) = delete;
    DeferSignals &operator=(const DeferSignals &) = delete;
    DeferSignals(DeferSignals &&) = delete;
    DeferSignals &operator=(DeferSignals &&) = delete;

  private:
    sigset_t previous_{};
};

// A size in bytes: digits with an optional K, M or G (powers of 1024).
unsigned int parse_size(const std::string &text) {
    const std::string shown = "\"" + escape(text) + "\"";
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        // Checked at each digit: n is at most UINT_MAX before the next step, so n * 10 + 9 cannot
        // overflow 64 bits, however long the number is.
        if (n > UINT_MAX)
            fail(2, "size " + shown + " is too large: a store has at most " + std::to_string(UINT_MAX) + " bytes");
    }
    std::uint64_t unit = 1;
    // Exactly one character follows the digits, so it has to be the unit. Setting digits to 0
    // marks the text as malformed; "12KB" gets there through the else branch, "12X" through the
    // default case.
    if (digits + 1 == text.size()) {
        switch (text[digits]) {
        case 'K':
        case 'k':
            unit = 1ULL << 10;
            break;
        case 'M':
        case 'm':
            unit = 1ULL << 20;
            break;
        case 'G':
        case 'g':
            unit = 1ULL << 30;
            break;
        default:
            digits = 0;
        }
    } else if (digits != text.size()) {
        digits = 0;
    }
    // Also catches texts without any digit, such as "", "K" and "-5".
    if (digits == 0)
        fail(2, "bad size " + shown + ": expected a number of bytes with an optional K, M or G suffix");
    if (n * unit > UINT_MAX)
        fail(2, "size " + shown + " is too large: a store has at most " + std::to_string(UINT_MAX) + " bytes");
    if (n * unit < min_size)
        fail(2, "size " + shown + " is too small: a store has at least " + std::to_string(min_size) + " bytes");
    return static_cast<unsigned int>(n * unit);
}

// Refuses, before any store is touched, a key that set or rm would refuse.
void check_key(const std::string &key) {
    if (key.size() > max_key_length)
        fail(2, "the key is longer than 65535 bytes");
    if (key == lock_name)
        fail(2, "the key \"__magic__\" is reserved");
}

// A handle on the store of this run. A concurrent creation of the lock
// object by another process is retried.
std::unique_ptr<Kestrin> open_handle(unsigned int size, KestrinAccessType access) {
    // The loop has no end condition because each pass returns, throws or retries. Only
    // already_exists_error is retried, and the third attempt passes even that one on.
    for (int attempt = 1;; ++attempt) {
        try {
            return std::make_unique<Kestrin>(store_name, size, access);
        } catch (const KestrinAccessError &e) {
            // Only a failed "open" gets this wording. Other access errors are rethrown unchanged
            // and reach main with the library's own message.
            if (e.operation() == "open")
                fail(2, "the store is not ready (its segment has no lock object yet)");
            throw;
        } catch (const bip::interprocess_exception &e) {
            if (e.get_error_code() != bip::already_exists_error || attempt == 3)
                throw;
        }
    }
}

// A handle on a store that must exist already; creates nothing when it does
// not. (A read-only handle would create an absent segment.)
std::unique_ptr<Kestrin> open_existing(KestrinAccessType access) {
    // Must come before the handle is made, since making one can create the segment. A missing
    // store is exit status 1, unlike the operational errors with 2.
    if (!Kestrin::exists(store_name))
        fail(1, "no store named " + store_name);
    // The size argument has no effect on a store that exists, so any valid value would do.
    return open_handle(default_size, access);
}

struct OpenedStore {
    std::unique_ptr<Kestrin> handle;
    bool created = false;
};

OpenedStore open_or_create(unsigned int size) {
    OpenedStore store;
    // Asked before open_handle, because afterwards the store exists either way and the two cases
    // could not be told apart.
    store.created = !Kestrin::exists(store_name);
    store.handle = open_handle(size, ReadWrite);
    return store;
}

// Every entry, under one shared hold of the store lock: a snapshot.
std::vector<DumpEntry> snapshot(Kestrin &store) {
    std::vector<DumpEntry> entries;
    // The callback runs while the lock is held, so it only moves the strings into the vector;
    // formatting and writing are left to the caller.
    store.ls([&](std::string key, std::string value) { entries.push_back({std::move(key), std::move(value)}); });
    return entries;
}

// Refuses a pattern that the library would refuse, before the store is
// opened, so that a bad pattern is a usage error whether the store exists.
void check_pattern(const std::string &pattern) {
    try {
        // The temporary is built for its exception alone. The second argument matters to the
        // syntax as well: with only (pattern), the line would declare a new variable named pattern
        // and check nothing.
        std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error &e) {
        fail(2, "bad pattern " + quoted(pattern) + ": " + e.what());
    }
}

// The command line of one command: its options by long name, and the rest.
struct Invocation {
    // An option without a value is stored with an empty string, so presence is asked with has and
    // not by looking at the text.
    std::map<std::string, std::string> options;
    // args[0] is the store name. parse has checked the count against the command's limits, which
    // is why the run functions index the required arguments without a test.
    std::vector<std::string> args;

    bool has(const std::string &option) const { return options.count(option) != 0; }
    std::optional<std::string> value(const std::string &option) const {
        const auto found = options.find(option);
        return found != options.end() ? std::optional<std::string>(found->second) : std::nullopt;
    }
};

// ---- The commands ----

// What --verbose says of the store that set or load opened.
void report_opened(bool created, bool size_given, std::size_t store_size) {
    // The order of the tests matters: a given --size was ignored only if the store was there
    // already.
    if (created)
        diagnose("created the store (" + std::to_string(store_size) + " bytes)");
    else if (size_given)
        diagnose("--size ignored: the store exists (" + std::to_string(store_size) + " bytes)");
}

// Everything that can fail without the store comes first: the size, the key, then reading the
// input. A mistake in the command line therefore creates no store.
int run_set(const Invocation &call) {
    const std::string &key = call.args[1];
    const auto size_option = call.value("size");
    const unsigned int size = size_option ? parse_size(*size_option) : default_size;
    check_key(key);
    // VALUE "-" means standard input, so a value that is itself a single "-" has to be piped in.
    std::string value = call.args.size() < 3 || call.args[2] == "-" ? read_input() : call.args[2];
    // Taken now because the value is moved into set below, and the error messages still need its
    // length.
    const std::size_t value_size = value.size();

    bool created = false;
    bool fresh = false;
    std::size_t store_size = 0;
    {
        const DeferSignals defer;
        const OpenedStore store = open_or_create(size);
        created = store.created;
        try {
            // True for a key that was not there before, false for a replaced value.
            fresh = store.handle->set(key, std::move(value));
        } catch (const bip::bad_alloc &) {
            // A store that another process has written to meanwhile is kept.
            if (!created || store.handle->stat().entries != 0)
                fail(2, "no room for a value of " + std::to_string(value_size) + " bytes (" +
                            std::to_string(store.handle->stat().free_bytes) + " bytes free)");
            // Without this an empty store would stay behind, and a second try with a larger --size
            // would find it and have its size ignored.
            store.handle->remove();
            fail(2, "a value of " + std::to_string(value_size) + " bytes does not fit in a new store of " +
                        std::to_string(size) + " bytes (see --size)");
        }
        store_size = store.handle->stat().size;
    }
    if (call.has("verbose")) {
        report_opened(created, size_option.has_value(), store_size);
        diagnose(quoted(key) + (fresh ? ": new key" : ": replaced"));
    }
    return 0;
}

// The value is copied out and the handle closed before anything is written, so a blocked reader of
// the output does not hold up the store.
int run_get(const Invocation &call) {
    const std::string &key = call.args[1];
    std::optional<std::string> value;
    {
        const DeferSignals defer;
        // The handle is a temporary that is destroyed at the end of this statement, while the
        // signals are still deferred.
        value = open_existing(ReadOnly)->fetch(key);
    }
    // An absent key is an empty optional; a key with an empty value is not, and ends with status 0
    // and no output.
    if (!value)
        fail(1, "no key " + quoted(key));
    out.put(*value);
    return 0;
}

int run_rm(const Invocation &call) {
    const std::string &key = call.args[1];
    // Tested before the store is opened, so the reserved key gives status 2 even when the store
    // does not exist.
    if (key == lock_name)
        fail(2, "the key \"__magic__\" is reserved");
    bool removed = false;
    {
        const DeferSignals defer;
        removed = open_existing(ReadWrite)->rm(key);
    }
    if (!removed)
        fail(1, "no key " + quoted(key));
    return 0;
}

int run_ls(const Invocation &call) {
    const std::string pattern = call.args.size() > 1 ? call.args[1] : "";
    // An empty pattern selects all keys, so there is no expression to check.
    if (!pattern.empty())
        check_pattern(pattern);
    const bool values = call.has("values");
    const bool null = call.has("null");
    // The matching entries are collected under the store's shared hold and
    // written after it, so a slow reader of the output never holds up writers.
    std::vector<DumpEntry> entries;
    {
        const DeferSignals defer;
        open_existing(ReadOnly)->ls(
            [&](std::string key, std::string value) {
                entries.push_back({std::move(key), std::move(value)});
            },
            pattern);
    }
    // A separate pass before the first put, so that a refusal leaves standard output empty instead
    // of half a listing. The value would otherwise break the framing, since a reader takes its
    // inner NUL for the end of the field.
    for (const auto &entry : entries)
        if (null && values && entry.value.find('\0') != std::string::npos)
            fail(2, "the value of " + quoted(entry.key) + " contains a NUL byte, which --null cannot show");
    // The length is given explicitly; built from the literal alone, the view would stop at the NUL
    // and be empty.
    const std::string_view nul("\0", 1);
    for (const auto &entry : entries) {
        if (null) {
            out.put(entry.key);
            out.put(nul);
            if (values) {
                out.put(entry.value);
                out.put(nul);
            }
        } else {
            // Escaping turns a tab or newline inside a key or value into two visible characters,
            // so the raw tab and newline put here are the only ones in the output and can be split
            // on.
            out.put(escape(entry.key));
            if (values) {
                out.put("\t");
                out.put(escape(entry.value));
            }
            out.put("\n");
        }
    }
    return 0;
}

int run_stat(const Invocation &) {
    KestrinStats stats{};
    {
        const DeferSignals defer;
        stats = open_existing(ReadOnly)->stat();
    }
    out.put("size " + std::to_string(stats.size) + "\nfree_bytes " + std::to_string(stats.free_bytes) + "\nentries " +
            std::to_string(stats.entries) + "\nvalue_bytes " + std::to_string(stats.value_bytes) + "\n");
    return 0;
}

int run_dump(const Invocation &) {
    Dump dump;
    {
        const DeferSignals defer;
        const auto store = open_existing(ReadOnly);
        const std::size_t size = store->stat().size;
        // The dump's size field is an unsigned int, so a larger segment is recorded as UINT_MAX,
        // the most that load can ask for, rather than wrapped to a small number.
        dump.size = size <= UINT_MAX ? static_cast<unsigned int>(size) : UINT_MAX;
        dump.entries = snapshot(*store);
    }
    // The dump is complete in memory by now, and the store is closed; only the output remains.
    write_dump(dump, [](std::string_view text) { out.put(text); });
    return 0;
}

int run_load(const Invocation &call) {
    const auto size_option = call.value("size");
    // Parsed before standard input is read, so a bad --size is reported at once and not after a
    // long dump.
    const std::optional<unsigned int> forced_size =
        size_option ? std::optional<unsigned int>(parse_size(*size_option)) : std::nullopt;
    Dump dump;
    try {
        // No store has been opened yet, which is what makes the "nothing written" of the message
        // below true.
        dump = read_dump(read_input());
    } catch (const DumpError &e) {
        fail(2, std::string("dump refused, nothing written: ") + e.what());
    }
    const unsigned int size = forced_size.value_or(dump.size);

    bool created = false;
    std::size_t fresh = 0;
    std::size_t store_size = 0;
    {
        const DeferSignals defer;
        const OpenedStore store = open_or_create(size);
        created = store.created;
        std::size_t done = 0;
        try {
            for (auto &entry : dump.entries) {
                // Counts new keys; the replaced ones are the rest. The values are moved out, so
                // afterwards the entries serve only for their number.
                fresh += store.handle->set(entry.key, std::move(entry.value)) ? 1 : 0;
                // Reached only after a successful set. If the seventh of ten entries finds no
                // room, done is 6 and the message says "6 of 10".
                ++done;
            }
        } catch (const bip::bad_alloc &) {
            const std::string total = std::to_string(dump.entries.size());
            if (!created)
                fail(2,
                     "the store is full after " + std::to_string(done) + " of " + total + " entries; those stay set");
            // The store goes away as a whole, so that a retry with a larger --size creates it anew
            // instead of finding a partly filled one whose size is fixed.
            store.handle->remove();
            fail(2, "the " + total + " entries do not fit in a new store of " + std::to_string(size) +
                        " bytes (see --size); the store is removed again");
        }
        store_size = store.handle->stat().size;
    }
    if (call.has("verbose")) {
        report_opened(created, size_option.has_value(), store_size);
        diagnose("loaded " + std::to_string(dump.entries.size()) + " entries (" + std::to_string(fresh) + " new, " +
                 std::to_string(dump.entries.size() - fresh) + " replaced)");
    }
    return 0;
}

int run_remove(const Invocation &) {
    bool removed = false;
    {
        const DeferSignals defer;
        removed = open_existing(ReadWrite)->remove();
    }
    // open_existing has already refused a missing store, so a false result means that the name
    // disappeared between that check and the removal.
    if (!removed)
        fail(1, "no store named " + store_name);
    return 0;
}

// ---- The command line ----

struct OptionSpec {
    // Without the leading dashes, and also the key under which parse files the option in
    // Invocation.
    const char *name;
    // '\0' for an option that has no short form.
    char short_name;
    bool takes_value;
};

const OptionSpec size_option{"size", 's', true};
const OptionSpec verbose_option{"verbose", 'v', false};
const OptionSpec values_option{"values", '\0', false};
// The short name is the digit '0', not the NUL character that marks a missing one.
const OptionSpec null_option{"null", '0', false};

struct Command {
    const char *name;
    // Both limits count STORE. The minimum must be at least 1, because run reads args[0] without
    // testing for it.
    std::size_t min_args;
    std::size_t max_args;
    std::vector<OptionSpec> options;
    int (*run)(const Invocation &);
    // Its first line is the usage line.
    const char *help;
};

const char size_help[] = "  -s, --size SIZE  the size of a new store in bytes, with an optional K, M or G\n"
                         "                   suffix (times 1024, 1024^2, 1024^3); at least 4K, at most\n"
                         "                   4294967295; ignored when the store exists\n";

// The command table below keeps the c_str() pointers of this string and of load_help. Both must
// therefore be defined above it, as initialization follows the order in the file, and must never
// change.
const std::string set_help = std::string("Usage: kestrin set [--size SIZE] [--verbose] STORE KEY [VALUE]\n"
                                         "\n"
                                         "Stores VALUE under KEY, or the bytes of standard input when VALUE is\n"
                                         "omitted or \"-\". Creates the store when it does not exist, of 1M\n"
                                         "bytes unless --size says otherwise. Prints nothing.\n"
                                         "\n") +
                             size_help +
                             "  -v, --verbose    say on standard error whether the key was new or replaced\n"
                             "\n"
                             "A key has 0 to 65535 bytes and no NUL; \"__magic__\" is reserved. Put \"--\"\n"
                             "before a key that begins with \"-\".\n"
                             "Exit status: 0 stored (a new key or a replaced value), 2 error.\n";

const std::string load_help = std::string("Usage: kestrin load [--size SIZE] [--verbose] STORE\n"
                                          "\n"
                                          "Restores a dump (see kestrin dump) from standard input. The whole dump\n"
                                          "is read and checked first: a truncated or damaged dump is refused with\n"
                                          "the number of the bad line, and nothing is written. Then every entry is\n"
                                          "set in the store, over the entry of the same key if there is one;\n"
                                          "entries that the dump does not hold stay (remove the store first for an\n"
                                          "exact copy). A new store gets the size recorded in the dump.\n"
                                          "\n") +
                              size_help +
                              "                   (instead of the dump's size)\n"
                              "  -v, --verbose    report the store's creation and the entries loaded\n"
                              "\n"
                              "When the entries do not fit, a store that load created is removed again,\n"
                              "and an existing store keeps the entries set so far.\n"
                              "Exit status: 0 loaded, 2 error (a bad dump, no room).\n";

// run looks a command up here by exact name. A new command needs an entry with its argument
// limits, options and function, and a help text whose first line is its usage.
const Command commands[] = {
    {"set", 2, 3, {size_option, verbose_option}, run_set, set_help.c_str()},
    {"get",
     2,
     2,
     {},
     run_get,
     "Usage: kestrin get STORE KEY\n"
     "\n"
     "Writes the value under KEY to standard output, its bytes exactly and\n"
     "nothing added: an empty value writes nothing and exits 0.\n"
     "Exit status: 0 found, 1 no such store or key, 2 error.\n"},
    {"rm",
     2,
     2,
     {},
     run_rm,
     "Usage: kestrin rm STORE KEY\n"
     "\n"
     "Removes the entry under KEY.\n"
     "Exit status: 0 removed, 1 no such store or key, 2 error.\n"},
    {"ls",
     1,
     2,
     {values_option, null_option},
     run_ls,
     "Usage: kestrin ls [--values] [-0|--null] STORE [PATTERN]\n"
     "\n"
     "Lists the keys in the store's order (shorter keys first, then bytewise),\n"
     "one a line. PATTERN, an ECMAScript regular expression, keeps the keys that\n"
     "it matches whole; an empty PATTERN keeps all.\n"
     "\n"
     "A key is escaped to one line: \\n, \\t and \\\\ stand for newline, tab and\n"
     "backslash, \\xHH for every other byte outside printable ASCII.\n"
     "\n"
     "      --values  add a tab and the escaped value to each line\n"
     "  -0, --null    write each key raw, ended by a NUL byte, instead (with\n"
     "                --values: key, NUL, value, NUL); refused when a listed\n"
     "                value contains a NUL byte\n"
     "\n"
     "Exit status: 0 listed (even nothing), 1 no such store, 2 error.\n"},
    {"stat",
     1,
     1,
     {},
     run_stat,
     "Usage: kestrin stat STORE\n"
     "\n"
     "Prints four lines, each a name and a number:\n"
     "  size         the segment's length in bytes\n"
     "  free_bytes   the bytes that its allocator has free\n"
     "  entries      the number of entries\n"
     "  value_bytes  the total length of the values\n"
     "Exit status: 0, 1 no such store, 2 error.\n"},
    {"dump",
     1,
     1,
     {},
     run_dump,
     "Usage: kestrin dump STORE\n"
     "\n"
     "Writes a backup of the store to standard output: its size and every\n"
     "entry, as one snapshot, in the text format \"kestrin-dump 1\" (ASCII\n"
     "lines, base64 keys and values, CRC-32 checksums) that kestrin load reads\n"
     "on any machine.\n"
     "Exit status: 0, 1 no such store, 2 error.\n"},
    {"load", 1, 1, {size_option, verbose_option}, run_load, load_help.c_str()},
    {"remove",
     1,
     1,
     {},
     run_remove,
     "Usage: kestrin remove STORE\n"
     "\n"
     "Unlinks the store. Processes that have it open keep using it; the next\n"
     "to open the name gets a new, empty store.\n"
     "Exit status: 0 removed, 1 no such store, 2 error.\n"},
};

const char tool_help[] = "Usage: kestrin COMMAND [OPTIONS] STORE [ARGUMENTS]\n"
                         "\n"
                         "Reads and writes Kestrin key/value stores in POSIX shared memory.\n"
                         "\n"
                         "Commands:\n"
                         "  set STORE KEY [VALUE]  store VALUE, or standard input, under KEY\n"
                         "  get STORE KEY          write the value under KEY to standard output\n"
                         "  rm STORE KEY           remove the entry under KEY\n"
                         "  ls STORE [PATTERN]     list the keys (and values), escaped or NUL-ended\n"
                         "  stat STORE             the store's size, free bytes, entries, value bytes\n"
                         "  dump STORE             write a backup of the store to standard output\n"
                         "  load STORE             restore a backup from standard input\n"
                         "  remove STORE           unlink the store\n"
                         "\n"
                         "  -h, --help             this help; after a command, the command's help\n"
                         "      --version          the version\n"
                         "\n"
                         "Commands that only read create nothing. Diagnostics go to standard error.\n"
                         "Exit status: 0 success, 1 not found (no such store or key), 2 usage or\n"
                         "operational error.\n";

// The text up to the first newline, so the usage shown with an error cannot drift from the one in
// the help.
std::string usage_line(const Command &command) {
    const std::string help = command.help;
    return help.substr(0, help.find('\n'));
}

// Adds the command's name to the message: "kestrin get s" ends with "missing arguments for get".
// It does not return, so parse can use its option pointer after the null test.
[[noreturn]] void usage_error(const Command &command, const std::string &message) {
    throw UsageError(message + " for " + command.name,
                     usage_line(command) + "\nTry \"kestrin " + command.name + " --help\" for more.");
}

// An empty name selects the search by short name. Long names must match in full; abbreviations are
// not recognized.
const OptionSpec *find_option(const Command &command, std::string_view name, char short_name) {
    for (const auto &option : command.options)
        if (name.empty() ? option.short_name == short_name && short_name != '\0' : name == option.name)
            return &option;
    return nullptr;
}

// Options may stand anywhere before "--"; "-" alone is an argument.
Invocation parse(const Command &command, const std::vector<std::string> &words) {
    Invocation call;
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        // Empty words and "-" are too short to be options. After "--" each word is an argument,
        // even a second "--".
        if (options_ended || word.size() < 2 || word[0] != '-') {
            call.args.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        std::string name;
        std::optional<std::string> value;
        const OptionSpec *option = nullptr;
        if (word[1] == '-') {
            name = word.substr(2);
            const std::size_t equals = name.find('=');
            if (equals != std::string::npos) {
                // "--size=" yields an empty value, which still counts as given, so the next word
                // is not consumed.
                value = name.substr(equals + 1);
                name.resize(equals);
            }
            option = find_option(command, name, '\0');
        } else if (word.size() == 2) {
            option = find_option(command, "", word[1]);
        }
        if (option == nullptr)
            usage_error(command, "unknown option \"" + escape(word) + "\"");
        if (option->takes_value && !value) {
            // The next word is taken whatever it looks like: in "--size -v" the value is "-v",
            // which parse_size then refuses.
            if (++i == words.size())
                usage_error(command, "option --" + std::string(option->name) + " needs a value");
            value = words[i];
        }
        if (!option->takes_value && value)
            usage_error(command, "option --" + std::string(option->name) + " takes no value");
        // Stored under the long name, so "-s" and "--size" share one slot and the last one given
        // wins.
        call.options[option->name] = value.value_or("");
    }
    if (call.args.size() < command.min_args)
        usage_error(command, call.args.empty() ? "missing STORE" : "missing arguments");
    if (call.args.size() > command.max_args)
        usage_error(command, "too many arguments");
    return call;
}

// Asked before parse, so that help is available without the required arguments. It looks at every
// word up to "--": "set s k --help" prints the help, "set s k -- --help" stores the text.
bool asks_for_help(const std::vector<std::string> &words) {
    for (const auto &word : words) {
        if (word == "--")
            return false;
        if (word == "--help" || word == "-h")
            return true;
    }
    return false;
}

int run(int argc, char **argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const std::string general_usage = "Usage: kestrin COMMAND [OPTIONS] STORE [ARGUMENTS]\nTry \"kestrin --help\".";
    if (words.empty())
        throw UsageError("no command", general_usage);
    if (words[0] == "--help" || words[0] == "-h") {
        out.put(tool_help);
        return 0;
    }
    if (words[0] == "--version") {
        // The pieces are joined as adjacent literals, so KESTRIN_VERSION must be a string literal.
        out.put("kestrin " KESTRIN_VERSION "\n");
        return 0;
    }
    for (const auto &command : commands) {
        if (words[0] != command.name)
            continue;
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (asks_for_help(rest)) {
            out.put(command.help);
            return 0;
        }
        const Invocation call = parse(command, rest);
        // An empty store_name means "not known yet" to diagnose, so it cannot be a store's name as
        // well.
        if (call.args[0].empty())
            usage_error(command, "empty STORE name");
        // Set after parsing, so usage errors carry no store name, and before the command runs,
        // because the functions that open the store read it from here.
        store_name = call.args[0];
        return command.run(call);
    }
    throw UsageError("unknown command \"" + escape(words[0]) + "\"", general_usage);
}

} // namespace

// Turns the outcome into the exit status. The handlers go from special to general: UsageError and
// Failure before std::exception, and the library's bad_alloc before interprocess_exception, its
// base class; in another order the general one would take them all.
int main(int argc, char **argv) {
    // A closed pipe shows as EPIPE on write, where Output handles it.
    std::signal(SIGPIPE, SIG_IGN);
    int code = 2;
    try {
        code = run(argc, argv);
        // Inside the try block, so an error while writing the last bytes still gives a message and
        // status 2 instead of the command's success.
        out.flush();
        return code;
    } catch (const UsageError &e) {
        diagnose(e.what());
        std::fputs((e.usage() + "\n").c_str(), stderr);
        return 2;
    } catch (const Failure &e) {
        diagnose(e.what());
        return e.code();
    } catch (const bip::bad_alloc &) {
        diagnose("the store has no room for this");
    } catch (const bip::interprocess_exception &e) {
        // parse_size keeps a --size argument at 4096 or above, but the size in a dump arrives here
        // unchecked by it.
        if (e.get_error_code() == bip::size_error)
            diagnose("the size is below the smallest store the segment library makes");
        else
            diagnose(e.what());
    } catch (const std::bad_alloc &) {
        diagnose("out of memory");
    } catch (const std::exception &e) {
        diagnose(e.what());
    }
    return 2;
}
