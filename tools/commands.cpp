/*
 * Holds the command table and the code behind commands such as set, ls, dump and load. A define
 * function binds a command's words to Options, and the matching run function does the work and
 * returns the exit status. The writing commands set, add and load check their words first, refuse
 * to create a store unasked, then open it, take a WriteTurn and write; when a store they just
 * created has no room, they remove it again. The reading commands copy what they need out of the
 * store and print only after it is closed.
 */
#include "commands.hpp"

#include "arguments.hpp"
#include "dump.hpp"
#include "escape.hpp"
#include "host.hpp"
#include "output.hpp"
#include "rescue.hpp"
#include "signals.hpp"
#include "store.hpp"
#include "watch.hpp"

#include <kestrin.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <semaphore.h>
#include <utility>

namespace bip = boost::interprocess;

namespace kestrin_tool {

namespace {

// ---- Arguments and options that several commands share ----

void store_argument(CLI::App &app, Options &o) { app.add_option("STORE", o.store)->required(); }

void key_argument(CLI::App &app, Options &o) { app.add_option("KEY", o.key)->required(); }

// Keeps the raw text; the run functions pass it to parse_size later. That it was given at all
// matters too, since refuse_to_create takes --size as consent to create. The lambda holds a
// reference to o, so o must outlive the parse.
void size_option(CLI::App &app, Options &o, const std::string &more = "") {
    app.add_option_function<std::string>(
           "-s,--size", [&o](const std::string &text) { o.size = text; },
           "the size of a new store in bytes, with an optional K, M or G\n"
           "suffix (times 1024, 1024^2, 1024^3); at least 4K, at most\n"
           "4294967295; ignored when the store exists" +
               more)
        ->type_name("SIZE");
}

// The failure of a write that found no room: a store that this run created
// is removed again, unless another process has written to it meanwhile.
[[noreturn]] void no_room(Kestrin &store, bool created, unsigned int size, const std::string &what) {
    // Removal needs both conditions: this run made the store, and it is still empty. A store that
    // existed before, or that already holds another process's entry, is kept and its free bytes
    // are reported instead. The first fail does not return, so remove is reached only for the
    // empty new store.
    if (!created || store.stat().entries != 0)
        fail(2, "no room for " + what + " (" + std::to_string(store.stat().free_bytes) + " bytes free)");
    store.remove();
    fail(2, what + " does not fit in a new store of " + std::to_string(size) + " bytes (see --size)");
}

void create_option(CLI::App &app, Options &o) {
    app.add_flag("-c,--create", o.create, "create the store when it does not exist (--size does too)");
}

// A typo in a store's name must not make a new store: set and load create
// one only when asked to.
void refuse_to_create(const Options &o) {
    // Either --create or --size is enough. The status is 1, the one for a store that was not
    // found, not 2 as for a usage error.
    if (!o.create && !o.size && !Kestrin::exists(store_name))
        fail(1, "no store named " + store_name + " (--create or --size makes one)");
}

// What --verbose says of the store that set or load opened.
void report_opened(bool created, bool size_given, std::size_t store_size) {
    // Creation is reported before --size is considered, so "ignored" appears only for a store that
    // was there already. An existing store opened without --size gives no message.
    if (created)
        diagnose("created the store (" + std::to_string(store_size) + " bytes)");
    else if (size_given)
        diagnose("--size ignored: the store exists (" + std::to_string(store_size) + " bytes)");
}

// ---- set ----

void define_set(CLI::App &app, Options &o) {
    create_option(app, o);
    size_option(app, o);
    app.add_flag("-v,--verbose", o.verbose, "say on standard error whether the key was new or replaced");
    // With the override disabled, CLI11 refuses "--if-absent=false" instead of reading it as a
    // value for the flag.
    app.add_flag("--if-absent", o.if_absent, "store only when KEY is absent: exit 1, writing nothing, when it exists")
        ->disable_flag_override();
    store_argument(app, o);
    key_argument(app, o);
    // Left unset when VALUE is omitted, which run_set takes as a request to read standard input;
    // an explicit "" is set and stores an empty value.
    app.add_option_function<std::string>("VALUE", [&o](const std::string &text) { o.value = text; });
}

// The size, the key and the store's existence are checked before standard input is read, so a bad
// command line fails without consuming any input.
int run_set(const Options &o) {
    const unsigned int size = o.size ? parse_size(*o.size) : default_size;
    check_key(o.key);
    refuse_to_create(o);
    // Read to the end before the store is opened, so a slow producer on standard input does not
    // keep other processes waiting for the write turn.
    std::string value = !o.value || *o.value == "-" ? read_input() : *o.value;
    // Taken now because set below receives the value by move, and the message for a full store
    // still needs its length.
    const std::size_t value_size = value.size();

    bool created = false;
    bool fresh = false;
    std::size_t store_size = 0;
    {
        const OpenedStore store = open_or_create(size);
        // Declared after store, so it is destroyed first, while the handle it was given is still
        // open.
        const WriteTurn turn(*store.handle);
        // What open_or_create reports decides whether the store is this run's own; the earlier
        // existence check cannot, as another process may create the store in between.
        created = store.created;
        try {
            // True when the key was new. With --if-absent, false means that the key exists and
            // nothing was written; without it, false means that an old value was replaced.
            fresh =
                o.if_absent ? store.handle->set_if_absent(o.key, value) : store.handle->set(o.key, std::move(value));
        } catch (const bip::bad_alloc &) {
            no_room(*store.handle, created, size, "a value of " + std::to_string(value_size) + " bytes");
        }
        store_size = store.handle->stat().size;
    }
    // Reported after the block above, so the turn and the store are released before the run ends
    // with status 1.
    if (o.if_absent && !fresh)
        fail(1, "key " + in_quotes(o.key) + " exists; nothing written");
    if (o.verbose) {
        report_opened(created, o.size.has_value(), store_size);
        diagnose(in_quotes(o.key) + (fresh ? ": new key" : ": replaced"));
    }
    return 0;
}

// ---- add ----

void define_add(CLI::App &app, Options &o) {
    create_option(app, o);
    size_option(app, o);
    store_argument(app, o);
    key_argument(app, o);
    app.add_option_function<std::string>("N", [&o](const std::string &text) { o.value = text; });
}

int run_add(const Options &o) {
    const unsigned int size = o.size ? parse_size(*o.size) : default_size;
    check_key(o.key);
    long long delta = 1;
    if (o.value) {
        const char *first = o.value->data();
        const char *last = first + o.value->size();
        const auto parsed = std::from_chars(first, last, delta);
        // Three ways to fail: an empty word, a number outside long long, and text left after the
        // number. "5x" parses as 5 but stops at the x and is refused; "-3" passes, while "+3" does
        // not, as from_chars takes no plus sign.
        if (first == last || parsed.ec != std::errc() || parsed.ptr != last)
            fail(2, "N must be a decimal integer, not " + in_quotes(*o.value));
    }
    refuse_to_create(o);
    long long count = 0;
    {
        const OpenedStore store = open_or_create(size);
        const WriteTurn turn(*store.handle);
        try {
            // Reading, adding and writing are one library call, so there is no gap here in which
            // another process could change the count between a get and a set.
            count = store.handle->add(o.key, delta);
        } catch (const bip::bad_alloc &) {
            no_room(*store.handle, store.created, size, "a counter");
        } catch (const std::invalid_argument &) {
            fail(2, "the value under " + in_quotes(o.key) + " is not a decimal integer");
        } catch (const std::out_of_range &) {
            fail(2, "the count under " + in_quotes(o.key) + " would overflow");
        }
    }
    // Printed only after the block has released the turn and closed the store, so slow output
    // holds up no one.
    out.put(std::to_string(count) + "\n");
    return 0;
}

// ---- get ----

void define_get(CLI::App &app, Options &o) {
    // Also the definition of rm, which takes the same two words.
    store_argument(app, o);
    key_argument(app, o);
}

int run_get(const Options &o) {
    std::optional<std::string> value;
    // The handle is a temporary that is destroyed at the end of this statement; the value is the
    // run's own copy and outlives it.
    value = open_existing(ReadOnly)->fetch(o.key);
    // Tests for the key, not for content: an empty value is still a value, prints nothing and ends
    // with status 0.
    if (!value)
        fail(1, "no key " + in_quotes(o.key));
    out.put(*value);
    return 0;
}

// ---- rm ----

int run_rm(const Options &o) {
    // Checked before the store is opened, so the reserved key gives status 2 even when there is no
    // such store.
    if (o.key == lock_name)
        fail(2, "the key \"__magic__\" is reserved");
    bool removed = false;
    {
        const auto store = open_existing(ReadWrite);
        const WriteTurn turn(*store);
        removed = store->rm(o.key);
    }
    if (!removed)
        fail(1, "no key " + in_quotes(o.key));
    return 0;
}

// ---- ls ----

void define_ls(CLI::App &app, Options &o) {
    app.add_flag("--values", o.values, "add a tab and the escaped value to each line")->disable_flag_override();
    // NUL-ended output keeps raw keys separable even when they contain newlines or tabs, which the
    // line format has to escape.
    app.add_flag("-0,--null", o.null,
                 "write each key raw, ended by a NUL byte, instead (with\n"
                 "--values: key, NUL, value, NUL); refused when a listed\n"
                 "value contains a NUL byte")
        ->disable_flag_override();
    store_argument(app, o);
    app.add_option("PATTERN", o.pattern);
}

int run_ls(const Options &o) {
    // A PATTERN that is omitted or empty skips the check and selects all keys.
    if (!o.pattern.empty())
        check_pattern(o.pattern);
    // The matching entries are collected under the store's shared hold and
    // written after it, so a slow reader of the output never holds up writers.
    std::vector<DumpEntry> entries;
    entries = snapshot(*open_existing(ReadOnly), o.pattern);
    // All values are searched before the first byte is written, so a refusal leaves no partial
    // list on standard output. Without --values the values are not shown and need no check.
    if (o.null && o.values)
        for (const auto &entry : entries)
            if (entry.value.find('\0') != std::string::npos)
                fail(2, "the value of " + in_quotes(entry.key) + " contains a NUL byte, which --null cannot show");
    // The explicit length is needed: built from the pointer alone, the view would end at the NUL
    // and be empty.
    const std::string_view nul("\0", 1);
    for (const auto &entry : entries) {
        // For key a with value b, --null --values writes a, NUL, b, NUL; without --null the line
        // is a, tab, b, newline. The raw form is not escaped, as the NUL alone ends each field.
        if (o.null) {
            out.put(entry.key);
            out.put(nul);
            if (o.values) {
                out.put(entry.value);
                out.put(nul);
            }
        } else {
            out.put(escape(entry.key));
            if (o.values) {
                out.put("\t");
                out.put(escape(entry.value));
            }
            out.put("\n");
        }
    }
    return 0;
}

// ---- stat ----

int run_stat(const Options &) {
    KestrinStats stats{};
    // The figures are copied out in one call and the store is closed again before anything is
    // printed.
    stats = open_existing(ReadOnly)->stat();
    out.put("size " + std::to_string(stats.size) + "\nfree_bytes " + std::to_string(stats.free_bytes) + "\nentries " +
            std::to_string(stats.entries) + "\nvalue_bytes " + std::to_string(stats.value_bytes) + "\n");
    // The list may be empty, and then only the four fixed lines appear.
    for (const auto &holder : stats.holders)
        out.put(describe_holder(holder) + "\n");
    return 0;
}

// ---- dump ----

void define_dump(CLI::App &app, Options &o) {
    app.add_flag("--unlocked", o.unlocked,
                 "read without the store lock, for a store whose lock is stuck\n"
                 "(see kestrin check); unsafe while a writer is alive");
    store_argument(app, o);
}

int run_dump(const Options &o) {
    // This path goes around open_existing and snapshot below, and its result is the exit status.
    if (o.unlocked)
        return dump_unlocked();
    Dump dump;
    {
        const auto store = open_existing(ReadOnly);
        const std::size_t size = store->stat().size;
        // The dump records its size as an unsigned int, so a larger segment is capped: a plain
        // cast would turn 5368709120 bytes into 1073741824.
        dump.size = size <= UINT_MAX ? static_cast<unsigned int>(size) : UINT_MAX;
        dump.entries = snapshot(*store);
    }
    // Written after the store is closed; the snapshot already owns the entries.
    write_dump(dump, [](std::string_view text) { out.put(text); });
    return 0;
}

// ---- load ----

void define_load(CLI::App &app, Options &o) {
    create_option(app, o);
    size_option(app, o, "\n(instead of the dump's size)");
    app.add_flag("-v,--verbose", o.verbose, "report the store's creation and the entries loaded");
    store_argument(app, o);
}

int run_load(const Options &o) {
    // Parsed before standard input is read, so a bad --size fails at once. An unset value means
    // that the size recorded in the dump is used.
    const std::optional<unsigned int> forced_size =
        o.size ? std::optional<unsigned int>(parse_size(*o.size)) : std::nullopt;
    Dump dump;
    try {
        // The whole input is read and parsed before the store is opened, so a refused dump cannot
        // leave a store half loaded or newly created.
        dump = read_dump(read_input());
    } catch (const DumpError &e) {
        fail(2, std::string("dump refused, nothing written: ") + e.what());
    }
    refuse_to_create(o);
    // A size from --size has already passed this limit in parse_size; only the recorded one still
    // needs the test.
    if (!forced_size && dump.size < min_size)
        fail(2, "the dump's size (" + std::to_string(dump.size) +
                    " bytes) is below the smallest store the tool makes (" + std::to_string(min_size) +
                    "); give --size");
    const unsigned int size = forced_size.value_or(dump.size);

    bool created = false;
    std::size_t fresh = 0;
    std::size_t store_size = 0;
    {
        const OpenedStore store = open_or_create(size);
        const WriteTurn turn(*store.handle);
        created = store.created;
        // One transaction: all of the dump or, when it does not fit, none.
        try {
            store.handle->update([&](Kestrin::Txn &t) {
                // set returns true for a key that was not there, so fresh counts the new keys and
                // the remaining entries are replacements.
                for (const auto &entry : dump.entries)
                    fresh += t.set(entry.key, entry.value) ? 1 : 0;
            });
        } catch (const bip::bad_alloc &) {
            const std::string total = std::to_string(dump.entries.size());
            // A store that was there before is left alone, as the failed transaction wrote nothing
            // to it; only a store created by this run goes on to be removed.
            if (!created)
                fail(2, "the " + total + " entries do not fit in the store; nothing written");
            store.handle->remove();
            fail(2, "the " + total + " entries do not fit in a new store of " + std::to_string(size) +
                        " bytes (see --size); the store is removed again");
        }
        store_size = store.handle->stat().size;
    }
    if (o.verbose) {
        report_opened(created, o.size.has_value(), store_size);
        // With 10 entries of which 7 are new, this reports 7 new and 3 replaced.
        diagnose("loaded " + std::to_string(dump.entries.size()) + " entries (" + std::to_string(fresh) + " new, " +
                 std::to_string(dump.entries.size() - fresh) + " replaced)");
    }
    return 0;
}

// ---- export ----

void define_export(CLI::App &app, Options &o) {
    app.add_flag("--redis", o.redis, "write Redis protocol commands, one SET per entry, for redis-cli --pipe");
    store_argument(app, o);
    app.add_option("PATTERN", o.pattern);
}

// One bulk string of the Redis protocol (RESP): length-prefixed, so that
// any bytes pass.
void put_bulk(std::string_view bytes) {
    // The length counts bytes, not characters: "SET" goes out as $3, CR LF, SET, CR LF. The reader
    // goes by the length, so a CR LF inside the bytes does no harm.
    out.put("$" + std::to_string(bytes.size()) + "\r\n");
    out.put(bytes);
    out.put("\r\n");
}

int run_export(const Options &o) {
    // Checked before the pattern and the store, so a missing format is reported first.
    if (!o.redis)
        fail(2, "export needs a format: --redis");
    if (!o.pattern.empty())
        check_pattern(o.pattern);
    const std::vector<DumpEntry> entries = snapshot(*open_existing(ReadOnly), o.pattern);
    for (const auto &entry : entries) {
        // Announces an array of three bulk strings: the command name, the key and the value. Key k
        // with value hi gives lengths 3, 1 and 2.
        out.put("*3\r\n");
        put_bulk("SET");
        put_bulk(entry.key);
        put_bulk(entry.value);
    }
    return 0;
}

// ---- list ----

void define_list(CLI::App &app, Options &o) {
    app.add_flag("--names", o.names, "print the names only, unescaped, one a line (for scripts)");
}

int run_list(const Options &o) {
    std::string text;
    // An unset entry count is shown as "?", to keep it apart from a real 0. A store jobs of
    // 1048576 bytes with 12 entries gives jobs, tab, 1048576, tab, 12.
    for (const auto &store : host_stores())
        text += o.names ? store.name + "\n"
                        : escape(store.name) + "\t" + std::to_string(store.size) + "\t" +
                              (store.entries ? std::to_string(*store.entries) : "?") + "\n";
    out.put(text);
    return 0;
}

// ---- remove ----

int run_remove(const Options &) {
    // By name, so that a store that cannot be opened can still be removed;
    // the library leaves the semaphore, the tool unlinks it too.
    const std::string id = store_name.substr(std::min(store_name.find_first_not_of('/'), store_name.size()));
    // Collects a line for each object that was really unlinked; still empty at the end, it means
    // that there was nothing by this name.
    std::string unlinked;
    if (Kestrin::remove(store_name))
        unlinked += "unlinked segment /dev/shm/" + escape(id) + "\n";
    // id is the name without its leading slashes, so "jobs" and "/jobs" both give "/jobs" here.
    // For a name of slashes only, the min above keeps substr within range and id is empty. The
    // semaphore is tried even when no segment was found, so one left over alone is removed too.
    const bool semaphore = ::sem_unlink(("/" + id).c_str()) == 0;
    // Saved at once, because the string work and the output below may change errno.
    const int error = errno;
    if (semaphore)
        unlinked += "unlinked semaphore /dev/shm/sem." + escape(id) + "\n";
    // Printed before the failures below, so that a segment already unlinked is reported even when
    // the semaphore could not be.
    out.put(unlinked);
    // An absent semaphore is no error by itself; any other reason gives status 2.
    if (!semaphore && error != ENOENT)
        fail(2, std::string("cannot unlink the semaphore: ") + std::strerror(error));
    if (unlinked.empty())
        fail(1, "no store named " + store_name);
    return 0;
}

// ---- check and release ----

int run_check(const Options &o) {
    std::unique_ptr<Kestrin> store;
    try {
        store = open_existing(ReadOnly);
    } catch (const bip::interprocess_exception &e) {
        // Only a lock error counts as a stuck store, with status 3; any other exception, such as
        // one for a store that cannot be found, is passed on to the caller.
        if (e.get_error_code() != bip::lock_error)
            throw;
        // A process died inside a change to the segment's index.
        out.put("shared stuck\nexclusive stuck\nindex stuck\n");
        diagnose(e.what());
        return 3;
    }
    // The check has to end, so a timeout of 0, which elsewhere stands for no bound, becomes 10
    // seconds here. The bound is in milliseconds: 2 gives 2000.
    const auto bound = std::chrono::milliseconds(static_cast<long long>((o.timeout > 0 ? o.timeout : 10) * 1000));
    const KestrinLockReport report = store->check(bound);
    out.put(std::string("shared ") + (report.shared ? "free" : "stuck") + "\nexclusive " +
            (report.exclusive ? "free" : "stuck") + "\n");
    // Said outright, because an empty list of holders would otherwise read as if no one held the
    // lock.
    if (!report.recorded)
        out.put("holders unknown (the store has no holder record)\n");
    for (const auto &h : report.holders)
        out.put(describe_holder(h) + "\n");
    // Status 0 needs both holds. A lock that can be had shared but not exclusively is still
    // reported as stuck, with 3.
    return report.shared && report.exclusive ? 0 : 3;
}

int run_release(const Options &) {
    // Opened for writing, as releasing a hold changes the store's lock. Finding nothing to release
    // is a success as well: it prints "released 0 holds" and ends with 0.
    const std::size_t released = open_existing(ReadWrite)->release_dead_writers();
    out.put("released " + std::to_string(released) + (released == 1 ? " hold\n" : " holds\n"));
    return 0;
}

} // namespace

// Built once, on the first call, and kept until the program ends, so references and pointers to
// its entries stay valid. An entry gives the name, a summary for the general help, a description
// and closing notes for the command's own help, then the function that defines its words and the
// one that runs it. Commands that take only STORE use store_argument directly as their definition.
// The parser and the help loop over this table, so a new entry needs no change there.
const std::vector<Command> &commands() {
    static const std::vector<Command> table = {
        {"set", "store VALUE, or standard input, under KEY",
         "Stores VALUE under KEY, or the bytes of standard input when VALUE is\n"
         "omitted or \"-\". Creates the store when it does not exist only when\n"
         "asked: with --create (of 1M bytes) or --size. Prints nothing.",
         "A key has 0 to 65535 bytes and no NUL; \"__magic__\" is reserved. Put \"--\"\n"
         "before a key that begins with \"-\".\n"
         "Exit status: 0 stored (a new key or a replaced value), 1 no such store\n"
         "(without --create or --size) or the key exists (--if-absent; nothing\n"
         "written), 2 error.",
         define_set, run_set},
        {"add", "add N (default 1) to the counter under KEY, print the count",
         "Adds N (default 1; put \"--\" before a negative N) to the counter under\n"
         "KEY, kept as decimal text, in one exclusive hold of the store lock, and\n"
         "prints the new count. An absent KEY counts as 0. Creates an absent\n"
         "store only with --create or --size, as set does.",
         "Exit status: 0 added, 1 no such store (without --create or --size),\n"
         "2 error (the value is not a decimal integer, the count would overflow,\n"
         "no room).",
         define_add, run_add},
        {"get", "write the value under KEY to standard output",
         "Writes the value under KEY to standard output, its bytes exactly and\n"
         "nothing added: an empty value writes nothing and exits 0.",
         "Exit status: 0 found, 1 no such store or key, 2 error.", define_get, run_get},
        {"rm", "remove the entry under KEY", "Removes the entry under KEY.",
         "Exit status: 0 removed, 1 no such store or key, 2 error.", define_get, run_rm},
        {"ls", "list the keys (and values), escaped or NUL-ended",
         "Lists the keys in the store's order (shorter keys first, then bytewise),\n"
         "one a line. PATTERN, an ECMAScript regular expression, keeps the keys that\n"
         "it matches whole; an empty PATTERN keeps all.\n"
         "\n"
         "A key is escaped to one line: \\n, \\t and \\\\ stand for newline, tab and\n"
         "backslash, \\xHH for every other byte outside printable ASCII.",
         "Exit status: 0 listed (even nothing), 1 no such store, 2 error.", define_ls, run_ls},
        {"stat", "the store's size, free bytes, entries, value bytes",
         "Prints four lines, each a name and a number:\n"
         "  size         the segment's length in bytes\n"
         "  free_bytes   the bytes that its allocator has free\n"
         "  entries      the number of entries\n"
         "  value_bytes  the total length of the values\n"
         "then one line for each other holder of the store lock that the store's\n"
         "record knows of (as kestrin check prints them).",
         "Exit status: 0, 1 no such store, 2 error.", store_argument, run_stat},
        {"dump", "write a backup of the store to standard output",
         "Writes a backup of the store to standard output: its size and every\n"
         "entry, as one snapshot, in the text format \"kestrin-dump 1\" (ASCII\n"
         "lines, base64 keys and values, CRC-32 checksums) that kestrin load reads\n"
         "on any machine.",
         "With --unlocked the walk takes no lock and checks every element it reads;\n"
         "it runs in a child process, so a damaged segment ends it with an error\n"
         "instead of a crash.\n"
         "Exit status: 0, 1 no such store, 2 error.",
         define_dump, run_dump},
        {"load", "restore a backup from standard input",
         "Restores a dump (see kestrin dump) from standard input. The whole dump\n"
         "is read and checked first: a truncated or damaged dump is refused with\n"
         "the number of the bad line, and nothing is written. Then every entry is\n"
         "set in the store, over the entry of the same key if there is one, in one\n"
         "transaction: other processes see all of the dump or none of it. Entries\n"
         "that the dump does not hold stay (remove the store first for an exact\n"
         "copy). An absent store is created only with --create (of the size\n"
         "recorded in the dump) or --size.",
         "When the entries do not fit, nothing is written: a store that load\n"
         "created is removed again, an existing store stays as it was.\n"
         "Exit status: 0 loaded, 1 no such store (without --create or --size),\n"
         "2 error (a bad dump, no room).",
         define_load, run_load},
        {"remove", "unlink the store and its semaphore",
         "Unlinks the store's segment and its semaphore, and says which it\n"
         "unlinked. Processes that have the store open keep using it; the next to\n"
         "open the name gets a new, empty store. Takes no lock, and removes a\n"
         "store that cannot be opened too.",
         "Exit status: 0 removed, 1 no such store, 2 error.", store_argument, run_remove},
        {"export", "write the entries as commands for another store (--redis)",
         "Writes the entries that PATTERN matches (all without one), as one\n"
         "snapshot, as commands for another store. --redis writes the Redis\n"
         "protocol: one SET command per entry, keys and values byte-exact, for\n"
         "\"redis-cli --pipe\" (kestrin export --redis jobs | redis-cli --pipe).",
         "Exit status: 0, 1 no such store, 2 error (no format given).", define_export, run_export},
        {"list", "the stores on this host, their sizes and entry counts",
         "Lists the stores on this host: the objects in /dev/shm that have a\n"
         "semaphore beside them and a Kestrin lock object, in name order, one a\n"
         "line: the name (escaped as by ls), a tab, the size in bytes, a tab and\n"
         "the number of entries (\"?\" when the store lock could not be had\n"
         "within the timeout).",
         "Exit status: 0 (even when there is no store), 2 error.", define_list, run_list},
        {"check", "whether the store lock can be had, and who holds it",
         "Tries to take the store lock shared, then exclusively, each within the\n"
         "timeout (10 seconds unless --timeout says otherwise), releasing the holds\n"
         "of dead readers as every wait does; prints \"shared free|stuck\",\n"
         "\"exclusive free|stuck\" and one line for each holder the store's record\n"
         "knows of (process, thread, mode, since when, alive or dead).",
         "A stuck lock: dump the store with \"kestrin dump --unlocked\", then either\n"
         "\"kestrin release\" (the store may be half-changed) or remove and load it.\n"
         "Exit status: 0 the lock is free, 1 no such store, 2 error, 3 the lock\n"
         "could not be had.",
         store_argument, run_check},
        {"release", "release the holds of writers that died mid-change",
         "Releases, on their behalf, the exclusive holds of writers that died\n"
         "while they changed the store (see kestrin check). Their change may be\n"
         "half made: dump the store with \"kestrin dump --unlocked\" first.",
         "Exit status: 0, 1 no such store, 2 error.", store_argument, run_release},
        {"watch", "print each change to the matching keys as it comes",
         "Prints a line for each change to a key that PATTERN (an ECMAScript\n"
         "regular expression, matching whole; empty for all) matches, as it\n"
         "comes: \"set\", a tab and the key (with --values another tab and the new\n"
         "value) for a key written, \"rm\", a tab and the key for a key removed;\n"
         "escaped as by ls. Runs until interrupted, or until --count changes.",
         "After each change the matching keys are read again and compared: changes\n"
         "that come together show together, and a write that leaves a value as it\n"
         "was shows nothing. Writes by processes built without change counts show\n"
         "with the next counted change.\n"
         "Exit status: 0 (after --count changes), 1 no such store, 2 error.",
         define_watch, run_watch},
        {"wait", "wait until KEY changes; exit 0 when it does, 1 on timeout",
         "Waits until KEY is written or removed (with --until, until KEY is present\n"
         "or absent: at once when it already is), for at most the timeout: by\n"
         "default 10 seconds, 0 without bound. The wait sleeps, holding no lock.",
         "Exit status: 0 changed (or in the state asked for), 1 timed out or no\n"
         "such store, 2 error.",
         define_wait, run_wait},
    };
    return table;
}

} // namespace kestrin_tool
