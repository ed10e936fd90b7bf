// Hostile input, as one table: what the caller gets for each bad size, store
// name, access value, key and pattern, and what is left behind in /dev/shm.
#include "kestrin_test.hpp"

#include <climits>
#include <dirent.h>
#include <regex>
#include <set>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

// What a call ended with, as a word.
std::string outcome_of(const std::function<void()> &call) {
    // Handlers are tried from top to bottom, so a derived class has to stand before its base:
    // bad_alloc before interprocess_exception, and regex_error, length_error and invalid_argument
    // before std::exception. Swapped, the base would take the exception and the row would see
    // another word.
    try {
        call();
    } catch (const KestrinAccessError &) {
        return "KestrinAccessError";
    } catch (const bip::bad_alloc &) {
        return "bad_alloc";
    } catch (const bip::interprocess_exception &e) {
        switch (e.get_error_code()) {
        case bip::size_error:
            return "size_error";
        // The suffix "_error" tells this Boost error code apart from std::invalid_argument, which
        // ends as "invalid_argument" below. The table expects one or the other, depending on the
        // call.
        case bip::invalid_argument:
            return "invalid_argument_error";
        case bip::path_error:
            return "path_error";
        // A code without a word of its own is returned with its number and text, so a failing row
        // shows what came instead.
        default:
            return "interprocess_exception " + std::to_string(e.get_error_code()) + ": " + e.what();
        }
    } catch (const std::regex_error &e) {
        return e.code() == std::regex_constants::error_complexity ? "regex_error complexity"
               : e.code() == std::regex_constants::error_stack    ? "regex_error stack"
                                                                  : "regex_error syntax";
    } catch (const std::length_error &) {
        return "length_error";
    } catch (const std::invalid_argument &) {
        return "invalid_argument";
    } catch (const std::exception &e) {
        return std::string("exception: ") + e.what();
    }
    return "ok";
}

// Lists /dev/shm as it is now, with "." and ".." among the names. The test compares two such
// listings, so entries present in both drop out. A directory that can't be opened gives an empty
// set.
std::set<std::string> shm_entries() {
    std::set<std::string> names;
    if (DIR *dir = ::opendir("/dev/shm")) {
        while (const dirent *entry = ::readdir(dir))
            names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// The objects of a store as /dev/shm lists them.
std::set<std::string> objects_of(const std::string &name) { return {name, "sem." + name}; }

// What a row's call gets to work with. ready() opens the store read-write and hands the handle to
// the caller; a row that calls it leaves the store behind once the handle is gone.
struct Context {
    std::string name; // the test's own store name, absent at first
    std::unique_ptr<Kestrin> ready(unsigned int size = 256 * 1024) const {
        return std::make_unique<Kestrin>(name, size, ReadWrite);
    }
};

// One row of the table. `outcome` is compared with the word from outcome_of, so a failed expect()
// inside `call` arrives as "exception: " and its text, and matches no row.
struct BadInput {
    const char *label;
    std::function<void(const Context &)> call;
    std::string outcome;
    // What stays in /dev/shm: the store's segment and semaphore, or nothing.
    bool store_left;
};

// The smallest size at which a read-write constructor succeeds: the segment
// holds its lock object.
unsigned int smallest_ready_size(const std::string &probe) {
    // Tries sizes upwards from the minimum in steps of 8 until a constructor succeeds. Because of
    // that step, the row "less 8" uses the last size that failed here.
    const auto min = static_cast<unsigned int>(min_segment_size());
    for (unsigned int size = min; size < min + 65536; size += 8) {
        if (outcome_of([&] { Kestrin(probe, size, ReadWrite); }) == "ok") {
            // The probe store is removed together with its semaphore, which needs an unlink of its
            // own. Its name contains the test's name, so anything left of it would count as stray
            // in the test.
            Kestrin::remove(probe);
            ::sem_unlink(("/" + probe).c_str());
            return size;
        }
    }
    throw std::runtime_error("no store up to 64 KiB above the minimum could be opened");
}

// Throws instead of using a test assertion, so that a broken expectation travels through
// outcome_of and shows up as the row's outcome.
void expect(bool holds, const char *what) {
    if (!holds)
        throw std::runtime_error(what);
}

// Runs a pattern on a store holding `key`; whatever the walk ends with, the
// lock is free afterwards (a bounded write succeeds).
void list_with(const Context &c, const std::string &key, const std::string &pattern) {
    auto store = c.ready();
    store->set(key, "v");
    // The walk's exception is kept and thrown again only after the lock has been tried. Left to
    // fly at once, it would skip the write that shows the lock is free.
    std::exception_ptr failure;
    try {
        store->ls([](std::string, std::string) {}, pattern);
    } catch (...) {
        failure = std::current_exception();
    }
    KestrinOptions bounded;
    // With a bound, a lock that the walk left held ends as an error after 5 seconds instead of
    // hanging the test. That error would then be the row's outcome in place of the walk's.
    bounded.timeout = std::chrono::milliseconds(5000);
    Kestrin(c.name, 256 * 1024, ReadWrite, bounded).set("after", "the walk");
    if (failure)
        std::rethrow_exception(failure);
}

// A store of its own name, opened, written and removed with its semaphore.
void round_trip(const std::string &name) {
    // Each handle is a temporary that is gone at the end of its statement, so the second one reads
    // an entry that outlived the handle that wrote it. As store and semaphore are both removed,
    // rows that use this expect nothing left.
    Kestrin(name, small_size, ReadWrite).set("k", "v");
    expect(Kestrin(name, small_size, ReadOnly).get("k") == "v", "the store lost its entry");
    expect(Kestrin::remove(name), "the store could not be removed");
    ::sem_unlink(("/" + name).c_str());
}

// Puts the letter a inside `depth` groups and repeats the whole: nested(2) is "((a))*".
std::string nested(std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')') + "*"; }

// Each row runs with a store name of its own, so rows don't depend on their order. The long names
// are padded to an exact length, which needs a test name shorter than that. A file name may have
// 255 bytes: with "sem." in front, a name of 250 bytes makes 254 and fits, while 252 makes 256 and
// does not.
const BadInput bad_inputs[] = {
    // Sizes.
    {"size 0", [](const Context &c) { Kestrin(c.name, 0, ReadWrite); }, "size_error", false},
    {"size 1", [](const Context &c) { Kestrin(c.name, 1, ReadWrite); }, "size_error", false},
    {"size one below the minimum",
     [](const Context &c) { Kestrin(c.name, static_cast<unsigned int>(min_segment_size()) - 1, ReadWrite); },
     "size_error", false},
    {"size at the minimum: no room for the lock object",
     [](const Context &c) { Kestrin(c.name, static_cast<unsigned int>(min_segment_size()), ReadWrite); }, "bad_alloc",
     false},
    {"smallest size that holds the lock object",
     [](const Context &c) { Kestrin(c.name, smallest_ready_size(c.name + "-probe"), ReadWrite).stat(); }, "ok", true},
    {"smallest size that holds the lock object, less 8",
     [](const Context &c) { Kestrin(c.name, smallest_ready_size(c.name + "-probe") - 8, ReadWrite); }, "bad_alloc",
     false},
    // Store names (4294967295 bytes: CapacityTest.FullSharedMemoryFilesystem).
    {"name \"\"", [](const Context &) { Kestrin("", small_size, ReadWrite); }, "invalid_argument_error", false},
    {"name \"/\"", [](const Context &) { Kestrin("/", small_size, ReadWrite); }, "invalid_argument_error", false},
    {"name \"//x\" is the store x",
     [](const Context &c) {
         // Written under the name with two slashes and read under the plain one, so the row passes
         // only if both lead to the same store.
         Kestrin("//" + c.name, small_size, ReadWrite).set("k", "v");
         expect(Kestrin(c.name, small_size, ReadOnly).get("k") == "v", "//x and x are other stores");
     },
     "ok", true},
    {"name with a slash inside", [](const Context &c) { Kestrin(c.name + "/b", small_size, ReadWrite); },
     "invalid_argument_error", false},
    {"name \"..\"", [](const Context &) { Kestrin("..", small_size, ReadWrite); }, "invalid_argument_error", false},
    {"name of 250 bytes", [](const Context &c) { round_trip(c.name + std::string(250 - c.name.size(), 'n')); }, "ok",
     false},
    {"name of 252 bytes: the semaphore's name is too long",
     [](const Context &c) { Kestrin(c.name + std::string(252 - c.name.size(), 'n'), small_size, ReadWrite); },
     "path_error", false},
    {"name of 300 bytes",
     [](const Context &c) { Kestrin(c.name + std::string(300 - c.name.size(), 'n'), small_size, ReadWrite); },
     "path_error", false},
    {"name with bytes above 0x7F", [](const Context &c) { round_trip(c.name + "\x80\xff"); }, "ok", false},
    {"name with a NUL", [](const Context &c) { Kestrin(c.name + std::string("\0tail", 5), small_size, ReadWrite); },
     "invalid_argument", false},
    // Access values: every value but 43 reads only.
    {"access ReadOnly on a store not made ready", [](const Context &c) { Kestrin(c.name, small_size, ReadOnly); },
     "KestrinAccessError", true},
    {"access -1, 1, 42, 44, 255 and INT_MAX may not write",
     [](const Context &c) {
         // The store is made ready first, because a read-only open of one that isn't ready is
         // refused, as the row above shows, and the loop would never reach its checks.
         auto store = c.ready();
         for (const int access : {-1, 1, 42, 44, 255, INT_MAX}) {
             Kestrin handle(c.name, small_size, static_cast<KestrinAccessType>(access));
             expect(!handle.is_rw(), "a handle other than 43 is read-write");
             expect(outcome_of([&] { handle.set("k", "v"); }) == "KestrinAccessError", "a set was not refused");
             expect(outcome_of([&] { handle.rm("k"); }) == "KestrinAccessError", "an rm was not refused");
         }
     },
     "ok", true},
    // Keys.
    {"key \"\"", [](const Context &c) { expect(c.ready()->set("", "v"), "the empty key was not new"); }, "ok", true},
    {"key with a NUL names its bytes before it",
     [](const Context &c) {
         auto store = c.ready();
         // The length 3 is given because a string built from the bare literal would already end at
         // the NUL, and the store would never see the bytes after it.
         store->set(std::string("a\0b", 3), "v");
         expect(store->get("a") == "v", "the key did not end at its NUL");
     },
     "ok", true},
    {"key of 65535 bytes", [](const Context &c) { c.ready()->set(std::string(65535, 'k'), "v"); }, "ok", true},
    {"key of 65536 bytes", [](const Context &c) { c.ready()->set(std::string(65536, 'k'), "v"); }, "length_error",
     true},
    {"key \"__magic__\" for set", [](const Context &c) { c.ready()->set("__magic__", "v"); }, "invalid_argument", true},
    {"key \"__magic__\" for rm", [](const Context &c) { c.ready()->rm("__magic__"); }, "invalid_argument", true},
    {"key \"__magic__\" for get and fetch",
     [](const Context &c) {
         auto store = c.ready();
         // Reading the reserved key is no error, unlike set and rm above: get gives an empty value
         // and fetch gives none.
         expect(store->get("__magic__").empty() && !store->fetch("__magic__"), "the lock object was read as a value");
     },
     "ok", true},
    // Patterns: refused without a crash, and the lock is free afterwards.
    {"pattern that does not compile", [](const Context &c) { list_with(c, "a", "(a"); }, "regex_error syntax", true},
    {"pattern nested 65 deep", [](const Context &c) { list_with(c, "a", nested(65)); }, "regex_error stack", true},
    {"pattern nested 30 deep on a 1024-byte key: beyond the stack the matcher may use",
     [](const Context &c) { list_with(c, std::string(1024, 'a'), nested(30)); }, "regex_error stack", true},
    {"backtracking pattern (a*)*b on 30 a's", [](const Context &c) { list_with(c, std::string(30, 'a'), "(a*)*b"); },
     "regex_error complexity", true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadInput. Without it, a failure would print the row as raw bytes.
void PrintTo(const BadInput &row, std::ostream *out) { *out << row.label; }

class BadInputTest : public StoreTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, CallerGetsTheDocumentedResultAndNothingStrayStays) {
    const BadInput &row = GetParam();
    const Context context{name()};
    // Taken before the call, so that whatever was already there is not blamed on this row.
    const std::set<std::string> before = shm_entries();
    // EXPECT rather than ASSERT: the leftovers below are checked even when the outcome is wrong.
    EXPECT_EQ(outcome_of([&] { row.call(context); }), row.outcome);

    // New entries of /dev/shm that this test made: those with its name, and
    // the semaphore files of the names "" and ".." (other tests and other
    // processes come and go there at the same time).
    std::set<std::string> left;
    for (const auto &entry : shm_entries())
        if (before.count(entry) == 0 &&
            (entry.find(name()) != std::string::npos || entry == "sem." || entry == "sem.."))
            left.insert(entry);
    // The sets must be equal, so a missing segment or semaphore fails the row just as an extra
    // file does.
    EXPECT_EQ(left, row.store_left ? objects_of(name()) : std::set<std::string>{});
}

// GoogleTest wants unique names made of letters, digits and underscores. Labels must therefore
// still differ after the replacement: name "" ends in three underscores, name "/" in four and name
// ".." in five. The cast is needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(bad_inputs), [](const auto &info) {
    std::string label = info.param.label;
    for (char &c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return label;
});

} // namespace
