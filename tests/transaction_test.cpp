// Views and write transactions: one moment of the store for reads, all or
// nothing for writes, the one-call forms, and what other processes see.
#include "kestrin_test.hpp"

#include <set>
#include <sstream>
#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

using TransactionTest = StoreTest;
using Listing = std::vector<std::pair<std::string, std::string>>;

Listing list(Kestrin &store) {
    Listing out;
    store.ls([&](std::string key, std::string value) { out.emplace_back(std::move(key), std::move(value)); });
    return out;
}

// Everything a failed write must leave as it was: every entry and the room.
struct Snapshot {
    Listing entries;
    // Room is compared as well as entries, so a failed write that leaks a block is caught even
    // when every entry still reads the same.
    std::size_t free_bytes;
    bool operator==(const Snapshot &other) const { return entries == other.entries && free_bytes == other.free_bytes; }
};

// The two calls are separate, so the pair describes one moment only while nobody else is writing.
// The tests take it when no other writer is active.
Snapshot snapshot(Kestrin &store) { return {list(store), store.stat().free_bytes}; }

// Fills the store with entries until not even an entry with an empty value
// fits.
void fill(Kestrin &store) {
    // The counter is shared by both passes. If "filler12" does not fit with 200 bytes, the
    // exception skips the increment and the second pass tries "filler12" again with an empty
    // value. Restarting at 0 would overwrite the large fillers with empty values.
    int i = 0;
    for (std::size_t size : {200U, 0U}) {
        try {
            // The loop has no end of its own; only bad_alloc from a full store leaves it.
            for (;; ++i)
                store.set("filler" + std::to_string(i), std::string(size, 'f'));
        } catch (const bip::bad_alloc &) {
        }
    }
}

TEST_F(TransactionTest, ViewReadsWithoutCopyingAndListsInNameOrder) {
    auto store = open();
    store->set("bb", "2");
    // The explicit length keeps the NUL and the text after it; built from the bare literal, the
    // value would be just "1".
    store->set("a", std::string("1\0one", 5));
    store->set("ccc", "3");
    store->view([&](Kestrin::View &v) {
        const auto a = v.find("a");
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, std::string_view("1\0one", 5));
        // The nine bytes hold a NUL after "a", which ends the name there, so this is a second
        // lookup of "a". Equal data pointers show that both lookups hand out the same stored
        // bytes.
        EXPECT_EQ(v.find(std::string("a\0ignored", 9))->data(), a->data()) << "one entry, not a copy";
        EXPECT_FALSE(v.find("absent"));
        // The reserved name reads as absent in a view, just like a key that was never set.
        EXPECT_FALSE(v.find("__magic__"));
        EXPECT_EQ(v.get("bb"), "2");
        EXPECT_EQ(store->get("ccc"), "3") << "the handle reads under the view's hold";

        Listing seen;
        v.ls([&](std::string_view k, std::string_view value) { seen.emplace_back(k, value); });
        EXPECT_EQ(seen, (Listing{{"a", std::string("1\0one", 5)}, {"bb", "2"}, {"ccc", "3"}}));
        seen.clear();
        // The optional second argument is a pattern that picks keys: "bb" and "ccc" match one side
        // of the alternation each, while "a" matches neither.
        v.ls([&](std::string_view k, std::string_view value) { seen.emplace_back(k, value); }, "b+|c+");
        EXPECT_EQ(seen, (Listing{{"bb", "2"}, {"ccc", "3"}}));
    });
}

TEST_F(TransactionTest, TransactionSeesItsOwnWritesAndCommitsThemTogether) {
    auto store = open();
    store->set("kept", "k");
    store->set("replaced", "old");
    store->set("removed", "r");
    store->set("long", std::string(5000, 'l'));
    // Declared outside the transaction because the child's answer can only arrive after the
    // commit, when the function has already returned.
    std::unique_ptr<ChildProcess> reader;
    store->update([&](Kestrin::Txn &t) {
        // The result of set tells whether the key was absent from the transaction's own view, not
        // whether the value changed.
        EXPECT_FALSE(t.set("replaced", "new")) << "the key exists";
        EXPECT_TRUE(t.set("b", "fresh"));
        EXPECT_FALSE(t.set("b", "fresher")) << "new to the store, not to the transaction";
        EXPECT_TRUE(t.rm("removed"));
        EXPECT_FALSE(t.rm("removed"));
        EXPECT_FALSE(t.rm("never"));
        EXPECT_TRUE(t.set("removed", "back")) << "absent in the transaction's view";
        // A key that is made and removed within one transaction must leave no trace, neither in
        // the reads below nor in the store after the commit.
        EXPECT_TRUE(t.set("gone", "x"));
        EXPECT_TRUE(t.rm("gone"));
        EXPECT_FALSE(t.set("long", "short now"));
        EXPECT_EQ(t.get("replaced"), "new");
        EXPECT_EQ(t.get("b"), "fresher");
        EXPECT_FALSE(t.find("gone"));
        EXPECT_EQ(t.find("kept"), "k");

        // Every read of the same store on this thread sees the writes.
        EXPECT_EQ(store->get("replaced"), "new");
        EXPECT_EQ(store->_get("b"), "fresher");
        EXPECT_FALSE(store->fetch("gone"));
        // Names compare byte by byte, so "removed" comes before "replaced" ('m' before 'p'). These
        // five entries are also the 5 that the reader process reports at the end.
        const Listing expected{
            {"b", "fresher"}, {"kept", "k"}, {"long", "short now"}, {"removed", "back"}, {"replaced", "new"}};
        EXPECT_EQ(list(*store), expected);
        Listing seen;
        t.ls([&](std::string_view k, std::string_view v) { seen.emplace_back(k, v); });
        EXPECT_EQ(seen, expected);
        store->view([&](Kestrin::View &v) { EXPECT_EQ(v.get("b"), "fresher"); });

        // Another process sees none of it: it waits for the hold.
        reader = std::make_unique<ChildProcess>([&](ChildProcess &self) {
            Kestrin handle(name(), small_size, ReadOnly);
            // Sent before the first read, so that the silence checked afterwards means the child
            // is waiting in get and not that it was slow to start.
            self.tell("opened");
            self.tell(handle.get("replaced") + " " + handle.get("b") + " " + handle.get("removed") + " " +
                      std::to_string(handle.stat().entries));
            return 0;
        });
        EXPECT_EQ(reader->hear(prompt()), "opened");
        // An empty result is the expected one here: nothing was heard during the whole quiet
        // period.
        EXPECT_FALSE(reader->hear(quiet_period())) << "a reader got in during a transaction";
    });
    // The function has returned and the writes are committed, so the child's waiting read goes
    // through and reports only new values.
    EXPECT_EQ(reader->hear(prompt()), "new fresher back 5");
    EXPECT_EQ(reader->wait(), 0);
    EXPECT_EQ(store->get("long"), "short now");
    EXPECT_FALSE(store->fetch("gone"));
}

// A transaction's writes against a store with little room: which ones fit
// decides whether all of them land or none.
struct RoomCase {
    const char *label;
    std::function<void(Kestrin::Txn &)> writes;
};

// All cases run in turn on one prepared store that holds "victim", "big" and the fillers. Each
// must fail without a trace, or the next would start from a different store.
const RoomCase no_room_cases[] = {
    {"a new key whose entry does not fit",
     [](Kestrin::Txn &t) {
         // The small writes that could fit come first. Applying writes one at a time until the
         // room ran out would leave these behind and show up in the snapshot.
         t.set("victim", "other value");
         t.set("a", "1");
         for (int i = 0; i < 40; ++i)
             t.set("newcomer" + std::to_string(i), "");
     }},
    {"a new key whose value does not fit",
     [](Kestrin::Txn &t) {
         t.set("a", "1");
         t.set("newcomer", std::string(4096, 'n'));
     }},
    {"a replacement larger than the old block",
     [](Kestrin::Txn &t) {
         // A filler holds at most 200 bytes, so even its removal could not make room for the 4096
         // bytes below.
         t.rm("filler3");
         t.set("a", "1");
         t.set("victim", std::string(4096, 'n'));
     }},
    {"room given back by a removal comes too late",
     [](Kestrin::Txn &t) {
         // Removing "big" would free 3000 bytes, just what the new value asks for, yet the
         // transaction must fail: room from its own removals does not count towards its new
         // blocks.
         t.rm("big");
         t.set("newcomer", std::string(3000, 'n'));
     }},
    {"the function throws after its writes",
     [](Kestrin::Txn &t) {
         // None of these writes runs short of room; only the exception stops the commit. It must
         // reach the caller of update unchanged, which the test checks by its text.
         t.set("victim", "other value");
         t.rm("big");
         t.set("a", "1");
         throw std::runtime_error("changed my mind");
     }},
};

TEST_F(TransactionTest, FailedTransactionLeavesTheStoreExactlyAsItWas) {
    auto store = open(ReadWrite, small_size);
    store->set("victim", "previous value");
    store->set("big", std::string(3000, 'b'));
    fill(*store);
    store->rm("filler0"); // room for a few small writes, not for all
    // Taken after the filler is removed, so the small gap it left is part of the state that every
    // failed case has to restore.
    const Snapshot before = snapshot(*store);
    for (const auto &c : no_room_cases) {
        SCOPED_TRACE(c.label);
        try {
            store->update(c.writes);
            // Reached only if update returns normally. The failure is recorded without ending the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "the transaction committed";
        } catch (const bip::bad_alloc &) {
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "changed my mind");
        }
        EXPECT_TRUE(snapshot(*store) == before);
    }
    // The lock is free: another process writes at once, and so do we.
    EXPECT_EQ(run_in_child([&] { return Kestrin(name(), small_size, ReadWrite).set("a", "1") ? 0 : 3; }), 0);
    // The child's set of "a" had to return true, which also proves that no failed case left an "a"
    // behind. This transaction then replaces the child's value.
    store->update([](Kestrin::Txn &t) { t.set("a", "2"); });
    EXPECT_EQ(store->get("a"), "2");
}

TEST_F(TransactionTest, ShorterValueGoesOverItsOldBlockWhenNoOtherFits) {
    auto store = open(ReadWrite, small_size);
    store->set("victim", std::string(4000, 'v'));
    fill(*store);
    // After fill there is no room for even an empty entry, so the 100 bytes have to go into the
    // 4000-byte block that the key already owns.
    store->update([](Kestrin::Txn &t) { t.set("victim", std::string(100, 's')); });
    EXPECT_EQ(store->get("victim"), std::string(100, 's'));
}

TEST_F(TransactionTest, NestedHoldsReadAndRefuseWrites) {
    auto store = open();
    store->set("a", "1");
    // The same store opened under its name with a leading slash. The hold has to be recognised by
    // store and not by handle object, so writes through this handle are refused as well.
    Kestrin slashed("/" + name(), small_size, ReadWrite);
    const std::string other_name = name() + "-other";
    Kestrin other(other_name, small_size, ReadWrite);
    const struct {
        // The word that the error text must contain. The two conditional writes are listed under
        // "set" because that is the operation looked for in their message.
        const char *operation;
        std::function<void()> call;
    } handle_writes[] = {
        {"set", [&] { store->set("a", "2"); }},
        {"rm", [&] { slashed.rm("a"); }},
        {"update", [&] { store->update([](Kestrin::Txn &) {}); }},
        {"update", [&] { slashed.update([](Kestrin::Txn &) {}); }},
        {"set", [&] { store->set_if_absent("n", "x"); }},
        {"set", [&] { store->compare_and_set("a", "1", "2"); }},
        {"add", [&] { store->add("n"); }},
    };
    // Runs inside each kind of hold. Every write through a handle of the held store must raise
    // logic_error naming the operation and the store, while writes to the other store go through.
    const auto expect_refused = [&](const char *where) {
        for (const auto &w : handle_writes) {
            SCOPED_TRACE(std::string(where) + ": " + w.operation);
            try {
                w.call();
                ADD_FAILURE() << "did not raise";
            } catch (const std::logic_error &e) {
                EXPECT_NE(std::string(e.what()).find(w.operation), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(name()), std::string::npos) << e.what();
            }
        }
        // Another store has a lock of its own.
        other.update([](Kestrin::Txn &t) { t.set("k", "v"); });
        // The helper runs several times, so the counter is removed again right after; otherwise
        // the next call would get 2 instead of 1.
        EXPECT_EQ(other.add("count"), 1);
        EXPECT_TRUE(other.rm("count"));
    };
    store->view([&](Kestrin::View &) { expect_refused("view"); });
    // The store has a single entry at this point, so the walk calls the helper once.
    store->ls([&](std::string, std::string) { expect_refused("ls"); });
    store->update([&](Kestrin::Txn &t) {
        // Called before the transaction writes anything, so the refusal depends on the hold alone
        // and not on pending writes.
        expect_refused("transaction");
        t.set("a", "in transaction");
        // The transaction's own writes wait while a walk or view hands out
        // views of its values.
        const auto refused = [&] {
            EXPECT_THROW(t.set("a", "x"), std::logic_error);
            EXPECT_THROW(t.rm("a"), std::logic_error);
        };
        t.ls([&](std::string_view, std::string_view) { refused(); });
        store->view([&](Kestrin::View &v) {
            EXPECT_EQ(v.find("a"), "in transaction");
            refused();
        });
        store->ls([&](std::string, std::string) { refused(); });
        // The refusal ends with the walk or view that caused it; the same transaction can write
        // again and still commits.
        EXPECT_TRUE(t.set("b", "after the walks"));
    });
    EXPECT_EQ(store->get("a"), "in transaction");
    EXPECT_EQ(store->get("b"), "after the walks");
    // The second store has a name of its own, so this test removes it and the semaphore named
    // after it.
    EXPECT_TRUE(other.remove());
    ::sem_unlink(("/" + other_name).c_str());
}

TEST_F(TransactionTest, TransactionWritesAreCheckedWhenMade) {
    auto store = open(ReadWrite, 1 << 20);
    store->update([&](Kestrin::Txn &t) {
        // Each exception is caught inside the function, so a rejected write does not end the
        // transaction, and the valid writes further down still commit.
        EXPECT_THROW(t.set("__magic__", "x"), std::invalid_argument);
        // The name ends at the NUL, which leaves exactly the reserved name; the extra "x" does not
        // get round the check.
        EXPECT_THROW(t.rm(std::string("__magic__\0x", 11)), std::invalid_argument);
        // The longest key is 65535 bytes. One byte more is an error for set, while rm just answers
        // false, since no such key can be present.
        EXPECT_THROW(t.set(std::string(65536, 'k'), "x"), std::length_error);
        EXPECT_FALSE(t.rm(std::string(65536, 'k')));
        EXPECT_TRUE(t.set(std::string("key\0tail", 8), "v"));
        EXPECT_TRUE(t.set(std::string(65535, 'k'), "longest"));
    });
    EXPECT_EQ(store->get("key"), "v");
    EXPECT_EQ(store->get(std::string(65535, 'k')), "longest");
    // Only the two accepted keys count: "key", cut at its NUL, and the one of 65535 bytes.
    EXPECT_EQ(store->stat().entries, 2U);

    auto ro = open(ReadOnly, 1 << 20);
    try {
        // The access check has to come before the function is called, so an empty transaction is
        // refused too.
        ro->update([](Kestrin::Txn &) { ADD_FAILURE() << "ran on a read-only handle"; });
        ADD_FAILURE() << "update on a read-only handle";
    } catch (const KestrinAccessError &e) {
        EXPECT_EQ(e.operation(), "update");
    }
    ro->view([](Kestrin::View &v) { EXPECT_EQ(v.get("key"), "v"); });
}

TEST_F(TransactionTest, OneCallForms) {
    auto store = open();
    EXPECT_TRUE(store->set_if_absent("job", "mine"));
    EXPECT_FALSE(store->set_if_absent("job", "theirs"));
    EXPECT_EQ(store->get("job"), "mine");
    store->set("empty", "");
    EXPECT_FALSE(store->set_if_absent("empty", "x")) << "an empty value is present";

    // An absent key is not the same as an empty value: expecting "" does not match it, and nothing
    // is created.
    EXPECT_FALSE(store->compare_and_set("absent", "", "x"));
    EXPECT_FALSE(store->fetch("absent"));
    EXPECT_FALSE(store->compare_and_set("job", "theirs", "x"));
    EXPECT_FALSE(store->compare_and_set("job", "min", "x")) << "a prefix is not the value";
    // The value grows from 4 to 300 bytes and then shrinks back to 4, so the exchange is tried in
    // both directions of size.
    EXPECT_TRUE(store->compare_and_set("job", "mine", std::string(300, 'd')));
    EXPECT_TRUE(store->compare_and_set("job", std::string(300, 'd'), "done"));
    EXPECT_EQ(store->get("job"), "done");

    const struct {
        const char *label;
        std::string before; // "-" for an absent key
        long long delta;
        long long count;
    } adds[] = {
        {"absent counts as 0", "-", 5, 5},
        {"default step", "41", 1, 42},
        {"negative", "3", -10, -7},
        {"negative text", "-7", 7, 0},
        {"largest", "9223372036854775806", 1, 9223372036854775807LL},
        {"leading zeros", "007", 1, 8},
    };
    for (const auto &c : adds) {
        SCOPED_TRACE(c.label);
        // Clears the count left by the previous row, so that a row marked "-" really starts
        // without the key.
        store->rm("n");
        if (c.before != "-")
            store->set("n", c.before);
        // Rows with a delta of 1 leave the argument out, which tests the default step along with
        // the sum.
        EXPECT_EQ(c.delta == 1 ? store->add("n") : store->add("n", c.delta), c.count);
        // The new count is stored as plain decimal text: "007" plus 1 is kept as "8", not "008".
        EXPECT_EQ(store->get("n"), std::to_string(c.count));
    }

    const struct {
        const char *label;
        std::string value;
        long long delta;
        // Selects the expected exception: out_of_range when the stored number is valid but the sum
        // leaves the range of long long, invalid_argument when the text is no such number. The
        // twenty nines belong to the second kind, as they do not fit before anything is added.
        bool overflow;
    } refused[] = {
        {"empty", "", 1, false},
        {"words", "ten", 1, false},
        {"trailing text", "12x", 1, false},
        {"leading space", " 12", 1, false},
        {"plus sign", "+1", 1, false},
        {"too long", "99999999999999999999", 1, false},
        {"overflow", "9223372036854775807", 1, true},
        {"underflow", "-9223372036854775808", -1, true},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.label);
        store->set("n", c.value);
        if (c.overflow)
            EXPECT_THROW(store->add("n", c.delta), std::out_of_range);
        else
            EXPECT_THROW(store->add("n", c.delta), std::invalid_argument);
        // A refused add must leave the old text in place, even when that text is no number.
        EXPECT_EQ(store->get("n"), c.value);
    }

    auto ro = open(ReadOnly);
    EXPECT_THROW(ro->set_if_absent("x", "y"), KestrinAccessError);
    EXPECT_THROW(ro->compare_and_set("job", "done", "y"), KestrinAccessError);
    EXPECT_THROW(ro->add("x"), KestrinAccessError);
    EXPECT_THROW(store->set_if_absent("__magic__", "y"), std::invalid_argument);
    EXPECT_THROW(store->add(std::string(65536, 'k')), std::length_error);
    EXPECT_EQ(store->get("job"), "done");
}

TEST_F(TransactionTest, OneCallFormsLeaveTheStoreAsItWasWithoutRoom) {
    auto store = open(ReadWrite, small_size);
    store->set("counter", "9");
    store->set("victim", "previous value");
    fill(*store);
    const Snapshot before = snapshot(*store);
    EXPECT_THROW(store->set_if_absent("newcomer", ""), bip::bad_alloc);
    // A value as large as the whole segment can never fit, whatever else is stored.
    EXPECT_THROW(store->set_if_absent("newcomer", std::string(small_size, 'n')), bip::bad_alloc);
    // The expected value matches, so the call gets past the comparison and fails for lack of room
    // instead of returning false.
    EXPECT_THROW(store->compare_and_set("victim", "previous value", std::string(4096, 'n')), bip::bad_alloc);
    EXPECT_THROW(store->add("new counter"), bip::bad_alloc);
    EXPECT_TRUE(snapshot(*store) == before);
    // "9" becomes "10", one byte longer, and must still go into the entry that is already there.
    EXPECT_EQ(store->add("counter"), 10) << "a count that fits its entry needs no room";
}

TEST_F(TransactionTest, KeysAsViewsNameTheSameEntries) {
    auto store = open(ReadWrite, 1 << 20);
    const std::string long_key(300, 'L'); // longer than a view key's copy on the stack
    const struct {
        const char *label;
        // The view is not always followed by a NUL: the six bytes of "prefix" run straight on into
        // "-and-more", so the length has to be respected. The default view is the empty key.
        std::string_view key;
        std::string stored;
    } cases[] = {
        {"literal", "plain", "plain"},
        {"view of part of a string", std::string_view("prefix-and-more").substr(0, 6), "prefix"},
        {"NUL ends the name", std::string_view("nul\0tail", 8), "nul"},
        {"empty", std::string_view(), ""},
        {"long", long_key, long_key},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(store->set(c.key, "v1"));
        EXPECT_EQ(store->get(c.stored), "v1");
        EXPECT_EQ(store->get(c.key), "v1");
        EXPECT_EQ(store->_get(c.key), "v1");
        EXPECT_EQ(store->fetch(c.key), "v1");
        // False means that the key already exists, so the string form found the entry that the
        // view form created.
        EXPECT_FALSE(store->set(c.stored, "v2"));
        EXPECT_EQ(store->fetch(c.key), "v2");
        // Removing through the view also clears the entry for the string form, which is checked
        // next.
        EXPECT_TRUE(store->rm(c.key));
        EXPECT_FALSE(store->fetch(c.stored));
    }
    EXPECT_THROW(store->set(std::string_view(std::string(65536, 'k')), "v"), std::length_error);
    EXPECT_THROW(store->rm(std::string_view("__magic__")), std::invalid_argument);
    // Writes to the reserved name throw, but reading it through the handle just gives an empty
    // value.
    EXPECT_EQ(store->get(std::string_view("__magic__")), "");
}

// A transaction's function runs before anything in the segment changes, so
// a process killed there is released like a dead reader and leaves nothing.
TEST_F(TransactionTest, TransactionKilledBeforeItsCommitChangesNothing) {
    KESTRIN_NEEDS_ROBUST_MUTEXES();
    auto store = open(ReadWrite, 1 << 20);
    store->set("a", "before");
    const Snapshot before = snapshot(*store);
    ChildProcess child([&](ChildProcess &self) {
        Kestrin handle(name(), 1 << 20, ReadWrite);
        handle.update([&](Kestrin::Txn &t) {
            t.set("a", "never");
            t.set("b", "never");
            // Sent after both writes are made and before the function returns, so the kill falls
            // inside the transaction and ahead of its commit.
            self.tell("inside");
            self.await(); // killed here
        });
        return 0;
    });
    ASSERT_EQ(child.hear(prompt()), "inside");
    ::kill(child.pid(), SIGKILL);
    // Death by a signal is reported as 128 plus the signal number, as shells do, so SIGKILL (9)
    // gives 137.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    // With a bounded wait, a hold that was not released would end in a failure instead of hanging
    // the test.
    KestrinOptions bounded;
    bounded.timeout = prompt();
    Kestrin waiter(name(), 1 << 20, ReadWrite, bounded);
    // The first use of the store after the kill, so this read is the one that has to get past the
    // dead process's hold.
    EXPECT_TRUE(snapshot(waiter) == before);
    EXPECT_FALSE(waiter.set("a", "after")) << "the dead transaction's hold was released";
    EXPECT_EQ(store->get("a"), "after");
}

// Eight processes count together, each with the one-call add and with a read
// and write in one transaction, and no update is lost.
TEST_F(TransactionTest, CountersFromEightProcessesLoseNothing) {
    auto store = open(ReadWrite, 1 << 20);
    constexpr int processes = 8;
    constexpr int rounds = 2000;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < processes; ++p)
        children.push_back(std::make_unique<ChildProcess>([&](ChildProcess &self) {
            Kestrin handle(name(), 1 << 20, ReadWrite);
            // Every child opens its handle and then waits for "go", so the counting overlaps
            // instead of running one process after another.
            self.tell("ready");
            self.await();
            for (int i = 0; i < rounds; ++i) {
                handle.add("hits");
                handle.update([](Kestrin::Txn &t) {
                    // The read and the write share one hold. With a separate get and set, two
                    // processes could both read 41 and both store 42. The first round finds no key
                    // and starts from 0.
                    const long n = std::stol(t.get("txn hits").value_or("0"));
                    t.set("txn hits", std::to_string(n + 1));
                });
            }
            return 0;
        }));
    for (auto &child : children)
        ASSERT_EQ(child->hear(prompt()), "ready");
    for (auto &child : children)
        child->tell("go");
    for (auto &child : children)
        EXPECT_EQ(child->wait(scaled(milliseconds(60000))), 0);
    // 8 processes times 2000 rounds makes 16000 for each counter; a smaller number means an update
    // was overwritten.
    EXPECT_EQ(store->get("hits"), std::to_string(processes * rounds));
    EXPECT_EQ(store->get("txn hits"), std::to_string(processes * rounds));
}

// A publisher writes four settings in each transaction; readers in views of
// their own processes always see the four from one transaction.
TEST_F(TransactionTest, ReadersNeverSeeAHalfWrittenSet) {
    auto store = open(ReadWrite, 1 << 20);
    const std::vector<std::string> settings{"host", "port", "user", "mode"};
    constexpr int generations = 3000;
    // Values of many lengths, so that some writes go in place and some need
    // new blocks.
    const auto value_of = [](int g) { return std::to_string(g) + std::string(g % 7 * 100, '.'); };
    // All four settings exist before a reader starts, so no reader compares absent values at the
    // beginning.
    store->update([&](Kestrin::Txn &t) {
        for (const auto &s : settings)
            t.set(s, "0");
    });
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int r = 0; r < 3; ++r)
        readers.push_back(std::make_unique<ChildProcess>([&](ChildProcess &self) {
            Kestrin handle(name(), 1 << 20, ReadOnly);
            self.tell("ready");
            long torn = 0;
            // A reader may miss any number of generations but cannot miss the last: nothing is
            // written after it, so its value stays until every reader has seen it and stopped.
            for (bool last = false; !last;)
                handle.view([&](Kestrin::View &v) {
                    // This points at the stored value and holds only during the view, so both the
                    // comparisons and the test for the last generation are made inside the
                    // function.
                    const auto first = v.find(settings[0]);
                    for (const auto &s : settings)
                        torn += v.find(s) != first ? 1 : 0;
                    last = first == value_of(generations);
                });
            self.tell("torn " + std::to_string(torn));
            return 0;
        }));
    // The publisher starts only once all readers are ready, so that they read while it writes.
    for (auto &reader : readers)
        ASSERT_EQ(reader->hear(prompt()), "ready");
    ChildProcess publisher([&](ChildProcess &) {
        Kestrin handle(name(), 1 << 20, ReadWrite);
        for (int g = 1; g <= generations; ++g)
            handle.update([&](Kestrin::Txn &t) {
                for (const auto &s : settings)
                    t.set(s, value_of(g));
            });
        return 0;
    });
    EXPECT_EQ(publisher.wait(scaled(milliseconds(60000))), 0);
    for (auto &reader : readers) {
        EXPECT_EQ(reader->hear(scaled(milliseconds(60000))), "torn 0");
        EXPECT_EQ(reader->wait(), 0);
    }
}

// Workers race to claim the same jobs; each job has exactly one owner, and
// the owner's mark is the one that stays.
TEST_F(TransactionTest, EachJobIsClaimedOnce) {
    auto store = open(ReadWrite, 1 << 20);
    constexpr int workers = 4;
    constexpr int jobs = 300;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int w = 0; w < workers; ++w)
        children.push_back(std::make_unique<ChildProcess>([&, w](ChildProcess &self) {
            Kestrin handle(name(), 1 << 20, ReadWrite);
            self.tell("ready");
            self.await();
            std::string claimed;
            for (int j = 0; j < jobs; ++j)
                if (handle.set_if_absent("job-" + std::to_string(j), "worker-" + std::to_string(w)))
                    claimed += " " + std::to_string(j);
            // A worker that won jobs 0 and 7 reports "claimed 0 7"; one that won nothing reports
            // just "claimed".
            self.tell("claimed" + claimed);
            return 0;
        }));
    for (auto &child : children)
        ASSERT_EQ(child->hear(prompt()), "ready");
    for (auto &child : children)
        child->tell("go");
    std::set<int> owned;
    for (int w = 0; w < workers; ++w) {
        const auto report = children[w]->hear(scaled(milliseconds(30000)));
        ASSERT_TRUE(report);
        std::istringstream in(report->substr(std::string("claimed").size()));
        // Reads numbers until the report runs out, so a worker without jobs skips the loop.
        for (int j = 0; in >> j;) {
            EXPECT_TRUE(owned.insert(j).second) << "job " << j << " claimed twice";
            // The stored mark must name the worker that was told it had won; a later claim that
            // overwrote it would show here.
            EXPECT_EQ(store->get("job-" + std::to_string(j)), "worker-" + std::to_string(w));
        }
        EXPECT_EQ(children[w]->wait(), 0);
    }
    // No number was reported twice, so 300 distinct ones mean that every job found an owner.
    EXPECT_EQ(owned.size(), static_cast<std::size_t>(jobs));
}

} // namespace
