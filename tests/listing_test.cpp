// Listing entries: name order, filtering, failures, and calls made from
// inside a callback while other processes wait for the store lock.
#include "kestrin_test.hpp"

#include <cctype>
#include <regex>
#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

using ListingTest = StoreTest;
using Listing = std::vector<std::pair<std::string, std::string>>;

// Collects a listing in the order the callback receives it, so a comparison with an expected list
// checks order as well as content. The default empty pattern filters nothing out.
Listing list(Kestrin &store, const std::string &pattern = "") {
    Listing out;
    store.ls([&](std::string key, std::string value) { out.emplace_back(std::move(key), std::move(value)); }, pattern);
    return out;
}

std::vector<std::string> keys_of(const Listing &listing) {
    std::vector<std::string> keys;
    for (const auto &entry : listing)
        keys.push_back(entry.first);
    return keys;
}

struct OrderCase {
    const char *label;
    std::vector<std::string> written;
    std::vector<std::string> listed;
};

// Names sort by length first and by unsigned bytes within one length: "b" comes before "aa", and
// 0x7F before 0x80, which a signed char would turn round because 0x80 reads as -128. In each row
// the written order differs from the listed one, so a walk in insertion order fails. In the last
// row the two nine-byte keys lie on either side of the lock's name "__magic__" ('A' 0x41, '_'
// 0x5F, 'z' 0x7A), so the walk has to step over the lock between them.
const OrderCase order_cases[] = {
    {"shortest first", {"ccc", "a", "bb"}, {"a", "bb", "ccc"}},
    {"length before bytes", {"aa", "b"}, {"b", "aa"}},
    {"uppercase before lowercase", {"a", "Z"}, {"Z", "a"}},
    {"bytewise", {"b", "a"}, {"a", "b"}},
    {"0x7F before 0x80", {"\x80", "\x7F"}, {"\x7F", "\x80"}},
    {"0x7A before 0xC3", {"x\xC3", "x\x7A"}, {"x\x7A", "x\xC3"}},
    {"empty key first", {"x", ""}, {"", "x"}},
    {"lock name stands among nine bytes",
     {"zzzzzzzzz", "AAAAAAAAA", "__magic_"},
     {"__magic_", "AAAAAAAAA", "zzzzzzzzz"}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.label; }

class OrderTest : public StoreTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderTest, ListsInNameOrder) {
    auto store = open();
    for (const auto &key : GetParam().written)
        store->set(key, "v:" + key);
    const Listing listing = list(*store);
    EXPECT_EQ(keys_of(listing), GetParam().listed);
    // The value is derived from its key, so right keys paired with the wrong values fail here.
    for (const auto &entry : listing)
        EXPECT_EQ(entry.second, "v:" + entry.first);
}

// GoogleTest accepts only letters, digits and underscores in a test name, so ".*" becomes "__" and
// an empty text becomes "empty". The cast is needed because isalnum is undefined for negative char
// values.
std::string test_name(const char *text) {
    std::string name;
    for (const char *c = text; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name.empty() ? "empty" : name;
}

INSTANTIATE_TEST_SUITE_P(Keys, OrderTest, ::testing::ValuesIn(order_cases),
                         [](const auto &info) { return test_name(info.param.label); });

struct FilterCase {
    const char *pattern;
    std::vector<std::string> listed;
};

// A pattern has to match the whole key: "abc" lists neither "abcd" nor "xabc". The lock's own name
// stays out even where the pattern fits it, as "_.*" and ".*" do.
const FilterCase filter_cases[] = {
    {"", {"ab", "abc", "abcd", "xabc", "__magic__x"}},
    {".*", {"ab", "abc", "abcd", "xabc", "__magic__x"}},
    {"abc", {"abc"}},
    {"a.*", {"ab", "abc", "abcd"}},
    {"[a-z]{4}", {"abcd", "xabc"}},
    {"__magic__", {}},
    {"_.*", {"__magic__x"}},
    {"ABC", {}},
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << '"' << c.pattern << '"'; }

class FilterTest : public StoreTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, PatternMatchesWholeKeysAndNeverTheLock) {
    auto store = open();
    // "__magic__x" is the lock's name plus one byte. It has to be listed, which shows that the
    // walk leaves the lock out by its exact name and not by its prefix.
    for (const char *key : {"abcd", "ab", "xabc", "abc", "__magic__x"})
        store->set(key, "");
    EXPECT_EQ(keys_of(list(*store, GetParam().pattern)), GetParam().listed);
}

// The index keeps names unique, since test_name maps different punctuation to the same
// underscores. The first case becomes "0_empty".
INSTANTIATE_TEST_SUITE_P(Patterns, FilterTest, ::testing::ValuesIn(filter_cases), [](const auto &info) {
    return std::to_string(info.index) + "_" + test_name(info.param.pattern);
});

TEST_F(ListingTest, LongestKeysMatchWithoutExhaustingTheStack) {
    if (!deep_stack_in_use)
        GTEST_SKIP() << "built with a sanitizer that cannot follow the private stack that long keys need";
    auto store = open(ReadWrite, 1 << 20);
    // Matching by backtracking can recurse for each character consumed, so a key of this length
    // uses far more stack than a short one.
    const std::string longest(65535, 'a');
    store->set(longest, "v");
    store->set("b", "w");
    // "b" is listed first because it is shorter. "a*b" matches "b" with no a at all, but has to
    // run through the long key before it can reject it. "(a)\\1" means exactly "aa" and so matches
    // neither key, while "(a)\\1*" means one or more a's and matches the long one.
    const struct {
        const char *pattern;
        std::vector<std::string> listed;
    } cases[] = {
        {".*", {"b", longest}}, {"(a|b)*", {"b", longest}}, {"((a)|x)+", {longest}}, {"a*b", {"b"}},
        {"(a)\\1", {}},         {"(a)\\1*", {longest}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keys_of(list(*store, c.pattern)), c.listed) << c.pattern;
}

TEST_F(ListingTest, ValuesComeWholeAndReadOnlyHandlesListTheSame) {
    auto rw = open(ReadWrite, 1 << 20);
    // The explicit length 4 keeps the NUL bytes; built from the bare literal, the string would end
    // at the first one and be empty. The entries stand in name order already, "big" last because
    // it has three bytes, so the same sequence serves as the expected listing.
    const Listing stored = {{"e", ""}, {"n", std::string("\0a\0\0", 4)}, {"big", std::string(70000, '\0')}};
    for (const auto &entry : stored)
        rw->set(entry.first, entry.second);
    const Listing expected = {stored[0], stored[1], stored[2]};
    EXPECT_EQ(list(*rw), expected);
    EXPECT_EQ(list(*open(ReadOnly)), expected);
}

TEST_F(ListingTest, CallbackCopiesAreItsOwn) {
    auto store = open();
    store->set("a", "1");
    store->set("b", "2");
    std::vector<std::string> seen;
    // Assigning to the parameters must disturb neither the walk, which still has to report b=2,
    // nor the stored entries, which the second listing reads again.
    store->ls([&](std::string key, std::string value) {
        seen.push_back(key + "=" + value);
        key.assign("changed");
        value.assign("changed");
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(list(*store), (Listing{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ListingTest, EmptyStoreCallsNothing) {
    auto store = open();
    EXPECT_TRUE(list(*store).empty());
    // A null callback becomes an empty std::function, which throws bad_function_call when invoked.
    // No exception therefore proves that it was not called, here for want of entries and below for
    // want of a match.
    EXPECT_NO_THROW(store->ls(nullptr));
    store->set("x", "y");
    EXPECT_NO_THROW(store->ls(nullptr, "no match"));
}

// A child that holds the store lock shared (inside a walk) until told to let
// go, and a second child whose set waits behind it: new shared requests now
// wait too.
struct BlockedStore {
    ChildProcess reader;
    ChildProcess writer;

    // Both children start here, but the writer first waits for "go", so messages and not timing
    // decide who gets the lock first. The store needs exactly one entry: with none the reader
    // would not say "holding", and with two it would wait for a second message that release() does
    // not send.
    explicit BlockedStore(const std::string &store)
        : reader([store](ChildProcess &self) {
              Kestrin handle(store, small_size, ReadOnly);
              handle.ls([&](std::string, std::string) {
                  self.tell("holding");
                  self.await();
              });
              return 0;
          }),
          writer([store](ChildProcess &self) {
              self.await();
              Kestrin handle(store, small_size, ReadWrite);
              handle.set("late", "write");
              self.tell("written");
              return 0;
          }) {
        EXPECT_EQ(reader.hear(prompt()), "holding");
        writer.tell("go");
        // "go" only sets the writer off. Without this poll a caller could run on before the writer
        // has asked for the lock, and its own shared request would be let in.
        EXPECT_TRUE(eventually([&] { return writer_admitted(store); })) << "the writer never asked for the lock";
    }

    // The reader has to be let go first, since the writer's set completes only after the shared
    // hold has ended.
    void release() {
        reader.tell("release");
        EXPECT_EQ(writer.hear(prompt()), "written");
        EXPECT_EQ(reader.wait(), 0);
        EXPECT_EQ(writer.wait(), 0);
    }
};

TEST_F(ListingTest, InvalidPatternFailsBeforeTheLock) {
    auto store = open();
    // The null callback does no harm, because the pattern fails to compile before there is an
    // entry to report.
    EXPECT_THROW(store->ls(nullptr, "("), std::regex_error) << "also on a store without entries";
    store->set("k", "v");
    BlockedStore blocked(name());
    // Taking the lock would wait behind the waiting writer; compiling first fails at once.
    int calls = 0;
    // Four different mistakes: a group left open, a range that runs backwards, a repeat whose
    // minimum 2 exceeds its maximum 1, and a star with nothing to repeat.
    for (const char *bad : {"(", "[z-a]", "a{2,1}", "*"})
        EXPECT_THROW(store->ls([&](std::string, std::string) { ++calls; }, bad), std::regex_error) << bad;
    EXPECT_EQ(calls, 0);
    blocked.release();
}

// Not derived from std::exception, so it gets through only if the walk lets exceptions of any type
// pass. The number shows that the same object arrives.
struct Thrown {
    int at;
};

TEST_F(ListingTest, FailuresReachTheCallerAndFreeTheLock) {
    auto store = open();
    store->set("a", "1");
    store->set("b", "2");
    store->set("c", "3");
    EXPECT_THROW(store->ls(nullptr), std::bad_function_call);
    // A set in another process needs the lock for itself, so it would hang if the failed walk had
    // kept its hold. set returns true for a new key. "after empty" is longer than the other keys
    // and sorts behind them, so the next walk still begins with "a".
    EXPECT_EQ(run_in_child([&] { return Kestrin(name(), small_size, ReadWrite).set("after empty", "") ? 0 : 3; }), 0);

    std::vector<std::string> seen;
    try {
        store->ls([&](std::string key, std::string) {
            // The second call, for "b", throws before it records its key. That `seen` ends up as
            // just "a" shows that the walk stopped there and did not go on to "c".
            if (seen.size() == 1)
                throw Thrown{2};
            seen.push_back(key);
        });
        ADD_FAILURE() << "the callback's exception was lost";
    } catch (const Thrown &t) {
        EXPECT_EQ(t.at, 2);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    EXPECT_EQ(run_in_child([&] { return Kestrin(name(), small_size, ReadWrite).rm("a") ? 0 : 3; }), 0);
}

TEST_F(ListingTest, WriterFromAnotherProcessWaitsForTheWalk) {
    auto store = open();
    store->set("a", "1");
    // Declared outside the callback because the child can finish only after the walk has given up
    // the lock; it is heard and waited for further down.
    std::unique_ptr<ChildProcess> writer;
    const Listing listing = [&] {
        Listing out;
        store->ls([&](std::string key, std::string value) {
            out.emplace_back(key, value);
            writer = std::make_unique<ChildProcess>([&](ChildProcess &self) {
                Kestrin(name(), small_size, ReadWrite).set("b", "2");
                self.tell("written");
                return 0;
            });
            // The order matters: once the writer is known to be waiting, silence means that it is
            // blocked. Without this check silence could also mean that the child had not got that
            // far.
            EXPECT_TRUE(eventually([&] { return writer_admitted(name()); }));
            EXPECT_FALSE(writer->hear(quiet_period())) << "a set got in during the walk";
        });
        return out;
    }();
    EXPECT_EQ(listing, (Listing{{"a", "1"}})) << "the walk reports the store as it began";
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->hear(prompt()), "written");
    EXPECT_EQ(writer->wait(), 0);
    EXPECT_EQ(store->get("b"), "2");
}

TEST_F(ListingTest, NestedReadsUseTheWalksHoldWhileAWriterWaits) {
    auto store = open();
    store->set("a", "1");
    store->set("b", "2");
    // A second handle that spells the same store with a leading slash. The nested reads through it
    // have to recognise the hold taken by `store`.
    Kestrin slashed("/" + name(), small_size, ReadOnly);
    std::unique_ptr<ChildProcess> writer;
    std::vector<std::string> nested;
    // The pattern "a" at the end limits the walk to one callback, so just one writer is started
    // although the store has two entries.
    store->ls(
        [&](std::string, std::string) {
            writer = std::make_unique<ChildProcess>([&](ChildProcess &self) {
                Kestrin(name(), small_size, ReadWrite).set("c", "3");
                self.tell("written");
                return 0;
            });
            // A failed ASSERT returns from this callback alone; `nested` then stays empty and the
            // comparison after the walk fails as well.
            ASSERT_TRUE(eventually([&] { return writer_admitted(name()); }));
            // Each of these would wait for ever behind the writer if it asked for the lock.
            nested.push_back(store->get("b"));
            nested.push_back(slashed.get("a"));
            nested.push_back(slashed.fetch("b").value_or("absent"));
            nested.push_back(std::to_string(slashed.stat().entries));
            slashed.ls([&](std::string key, std::string value) { nested.push_back(key + value); });
            EXPECT_FALSE(writer->hear(quiet_period()));
        },
        "a");
    // In order: b and a by get, b by fetch, the entry count, then the two entries of the inner
    // listing. The count is 2 because the lock is not counted and the writer's "c" is still
    // waiting.
    EXPECT_EQ(nested, (std::vector<std::string>{"2", "1", "2", "2", "a1", "b2"}));
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->hear(prompt()), "written");
    EXPECT_EQ(writer->wait(), 0);
}

TEST_F(ListingTest, NestedWritesOnTheSameStoreRaiseAtOnce) {
    auto store = open();
    store->set("a", "1");
    Kestrin slashed("/" + name(), small_size, ReadWrite);
    const std::string other_name = name() + "-other";
    Kestrin other(other_name, small_size, ReadWrite);
    const struct {
        const char *operation;
        std::function<void()> call;
    } writes[] = {
        {"set", [&] { store->set("a", "2"); }},
        {"rm", [&] { store->rm("a"); }},
        {"set", [&] { slashed.set("new", "x"); }},
        {"rm", [&] { slashed.rm("a"); }},
    };
    store->ls([&](std::string, std::string) {
        // Each refusal has to name the operation and the store, whichever handle was used. An
        // exception of another type would leave the callback and fail the test.
        for (const auto &w : writes) {
            try {
                w.call();
                ADD_FAILURE() << w.operation << " inside the walk did not raise";
            } catch (const std::logic_error &e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(w.operation), std::string::npos) << message;
                EXPECT_NE(message.find(name()), std::string::npos) << message;
            }
        }
        // Another store is not affected by this walk.
        EXPECT_TRUE(other.set("k", "v"));
        EXPECT_TRUE(other.rm("k"));
    });
    // The semaphore is an object of its own beside the segment, so it is unlinked separately under
    // its own name.
    EXPECT_TRUE(other.remove());
    ::sem_unlink(("/" + other_name).c_str());
    EXPECT_EQ(store->get("a"), "1");
    // set returns false when it replaces an existing value, so false is the success expected here.
    EXPECT_FALSE(store->set("a", "3")) << "writes work again after the walk";
    EXPECT_EQ(store->get("a"), "3");
}

} // namespace
