// Writing, reading and removing single entries, within one process and across
// processes.
#include "kestrin_test.hpp"

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

using EntryTest = StoreTest;

// One row of the lifecycle test. Key and value are std::string rather than C strings, so a row can
// hold NUL bytes as long as it gives its length.
struct EntryCase {
    const char *label;
    std::string key;
    std::string value;
};

// The explicit length keeps all six bytes: a, NUL, b, NUL, NUL, c. Built from the literal alone,
// the string would end after the "a".
std::string with_nuls() { return std::string("a\0b\0\0c", 6); }

// The 65535-byte key is the longest one accepted; KeysOverTheNameLimitAreNeverStored starts one
// byte above it. The last two rows show that a key merely resembling the lock's name is an
// ordinary key.
const EntryCase entry_cases[] = {
    {"plain", "colour", "blue"},
    {"empty value", "empty", ""},
    {"value with NUL bytes", "binary", std::string("\0x\0\0y\0", 6)},
    {"empty key", "", "for the empty key"},
    {"longest key", std::string(65535, 'k'), "long"},
    {"large value", "large", std::string(100000, 'v')},
    {"bytes above 0x7F", "\xC3\xA9t\xC3\xA9", "\xFF\x80\x01"},
    {"prefix of the lock name", "__magic_", "not the lock"},
    {"lock name with suffix", "__magic__x", "not the lock either"},
};

TEST_F(EntryTest, SetGetRmLifecycle) {
    auto store = open(ReadWrite, 1 << 20);
    for (const auto &c : entry_cases) {
        SCOPED_TRACE(c.label);
        std::string key = c.key;
        // get returns an empty string both for an absent key and for a stored empty value, so in
        // the "empty value" row it is fetch, and the results of set and rm, that tell the two
        // apart.
        EXPECT_EQ(store->get(key), "") << "absent at first";
        EXPECT_FALSE(store->fetch(key));
        EXPECT_TRUE(store->set(key, c.value)) << "a new key";
        EXPECT_EQ(store->get(key), c.value);
        EXPECT_EQ(store->_get(key), c.value);
        EXPECT_EQ(store->fetch(key), c.value);

        // One byte longer than the value, so the entry first grows and then shrinks back; the
        // empty value goes from "" to "!" and back to "".
        const std::string other = c.value + "!";
        EXPECT_FALSE(store->set(key, other)) << "a replacement";
        EXPECT_EQ(store->get(key), other);
        EXPECT_FALSE(store->set(key, c.value));
        EXPECT_EQ(store->get(key), c.value);

        EXPECT_TRUE(store->rm(key));
        EXPECT_EQ(store->get(key), "");
        EXPECT_FALSE(store->fetch(key));
        EXPECT_FALSE(store->rm(key));
    }
    EXPECT_EQ(store->stat().entries, 0U);
}

TEST_F(EntryTest, KeyEndsAtItsFirstNul) {
    auto store = open();
    std::string with_nul("abc\0def", 7);
    std::string prefix = "abc";
    EXPECT_TRUE(store->set(prefix, "first"));
    EXPECT_EQ(store->get(with_nul), "first");
    // Both names end at "abc", so this replaces the first entry and returns false. Only keys are
    // cut: the value comes back with its NUL bytes.
    EXPECT_FALSE(store->set(with_nul, with_nuls())) << "the same entry";
    EXPECT_EQ(store->get(prefix), with_nuls());
    EXPECT_EQ(store->stat().entries, 1U);
    EXPECT_TRUE(store->rm(with_nul));
    EXPECT_EQ(store->get(prefix), "");

    // Nothing stands before the NUL, so this is the empty key, which is a valid name of its own.
    std::string only_nul("\0tail", 5);
    EXPECT_TRUE(store->set(only_nul, "empty name"));
    EXPECT_EQ(store->get(""), "empty name");
}

TEST_F(EntryTest, KeysOverTheNameLimitAreNeverStored) {
    auto store = open(ReadWrite, 1 << 20);
    // The first length is one over the limit. Cut to 16 bits, the three would become 0, 4464 and
    // 65535, which are all acceptable lengths, so a truncated length would show here as a stored
    // entry.
    for (std::size_t length : {65536U, 70000U, 131071U}) {
        SCOPED_TRACE(length);
        std::string key(length, 'k');
        // Only set throws for such a key; the reads and rm treat it as one that is absent.
        EXPECT_THROW(store->set(key, "v"), std::length_error);
        EXPECT_EQ(store->get(key), "");
        EXPECT_EQ(store->_get(key), "");
        EXPECT_FALSE(store->fetch(key));
        EXPECT_FALSE(store->rm(key));
    }
    EXPECT_EQ(store->stat().entries, 0U);
}

TEST_F(EntryTest, LockNameIsReserved) {
    auto store = open();
    std::string magic = "__magic__";
    EXPECT_THROW(store->set(magic, "x"), std::invalid_argument);
    EXPECT_THROW(store->rm(magic), std::invalid_argument);
    EXPECT_EQ(store->get(magic), "");
    EXPECT_EQ(store->_get(magic), "");
    EXPECT_FALSE(store->fetch(magic));
    // The key is cut at its NUL before it is compared with the reserved name, so a hidden suffix
    // does not get it past the check.
    std::string magic_with_nul("__magic__\0x", 11);
    EXPECT_THROW(store->set(magic_with_nul, "x"), std::invalid_argument);

    EXPECT_TRUE(store->set("k", "v"));
    EXPECT_EQ(store->get("k"), "v");
    // After the refused calls the lock must still work between processes. The child exits with 0
    // only if it reads "v", replaces it (set returns false) and removes it, in that order.
    const int code = run_in_child([&] {
        Kestrin other(name(), small_size, ReadWrite);
        return other.get("k") == "v" && !other.set("k", "w") && other.rm("k") ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store->get("k"), "");
}

TEST_F(EntryTest, ReadOnlyHandleMayOnlyRead) {
    auto rw = open(ReadWrite);
    rw->set("k", "v");
    auto ro = open(ReadOnly);
    const struct {
        const char *operation;
        std::function<void()> call;
    } refused[] = {
        {"set", [&] { ro->set("k", "changed"); }},
        {"set", [&] { ro->set("new", "entry"); }},
        {"rm", [&] { ro->rm("k"); }},
    };
    for (const auto &c : refused) {
        // A try block instead of EXPECT_THROW, because the exception's contents are checked too:
        // the operation it names and the store name in its message.
        try {
            c.call();
            ADD_FAILURE() << c.operation << " on a read-only handle";
        } catch (const KestrinAccessError &e) {
            EXPECT_EQ(e.operation(), c.operation);
            EXPECT_NE(std::string(e.what()).find(name()), std::string::npos);
        }
    }
    EXPECT_EQ(ro->get("k"), "v");
    EXPECT_EQ(ro->stat().entries, 1U);
    // No hold was left behind: a writer in another process gets the lock at once.
    EXPECT_EQ(run_in_child([&] { return Kestrin(name(), small_size, ReadWrite).set("k", "w") ? 3 : 0; }), 0);
    EXPECT_EQ(ro->get("k"), "w");
}

TEST_F(EntryTest, ReplacementGivesBackWhatTheNewValueDoesNotNeed) {
    auto store = open(ReadWrite, 1 << 20);
    store->set("k", std::string(64 * 1024, 'x'));
    const std::size_t free_with_large = store->stat().free_bytes;
    EXPECT_FALSE(store->set("k", "ten bytes!"));
    // The old value took 65536 bytes and the new one takes 10. Asking for 61440 back leaves about
    // 4 KiB of slack for the new value and bookkeeping.
    EXPECT_GE(store->stat().free_bytes, free_with_large + 60 * 1024);
    EXPECT_EQ(store->get("k"), "ten bytes!");
}

// Fills the store with entries until not even an entry with an empty value
// fits.
void fill(Kestrin &store) {
    // Declared outside both loops, so the second pass goes on from the name that did not fit.
    // Values of 200 bytes use up most of the room, then empty ones take the gaps; bad_alloc is
    // what ends each endless loop.
    int i = 0;
    for (std::size_t size : {200U, 0U}) {
        try {
            for (;; ++i)
                store.set("filler" + std::to_string(i), std::string(size, 'f'));
        } catch (const bip::bad_alloc &) {
        }
    }
}

TEST_F(EntryTest, FailedSetLeavesTheStoreAsItWas) {
    auto store = open(ReadWrite, small_size);
    store->set("victim", "previous value");
    fill(*store);
    // Taken once the store is full, so each failed set below is measured against the same numbers.
    const KestrinStats before = store->stat();

    const struct {
        const char *label;
        std::string key;
        std::size_t value_size;
    } cases[] = {
        {"replacement too large", "victim", small_size},
        {"new key, value too large", "newcomer", small_size},
        {"new key, no room for the entry", "newcomer", 1},
        {"replacement with a longer value", "victim", 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THROW(store->set(c.key, std::string(c.value_size, 'n')), bip::bad_alloc);
        EXPECT_EQ(store->get("victim"), "previous value");
        EXPECT_FALSE(store->fetch("newcomer"));
        const KestrinStats after = store->stat();
        EXPECT_EQ(after.entries, before.entries);
        // An exact match, so even a small block allocated before the failure and not given back
        // would show.
        EXPECT_EQ(after.free_bytes, before.free_bytes) << "nothing of the failed set stays in the segment";
    }
    // The store lock is free and the store usable from another process.
    const int code = run_in_child([&] {
        // The child needs the lock for its removals, and the two removed fillers make room for the
        // new entry.
        Kestrin other(name(), small_size, ReadWrite);
        other.rm("filler0");
        other.rm("filler1");
        return other.set("after", "full") && other.get("after") == "full" ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(store->get("after"), "full");
}

TEST_F(EntryTest, ValuesCrossProcessesBothWays) {
    auto store = open();
    store->set("to child", with_nuls());
    ChildProcess child([&](ChildProcess &self) {
        Kestrin other(name(), small_size, ReadOnly);
        if (other.get("to child") != with_nuls())
            return 3;
        Kestrin writer(name(), small_size, ReadWrite);
        writer.set("to parent", "\xFF\x00 back" + std::string(1, '\0'));
        self.tell("written");
        return 0;
    });
    EXPECT_EQ(child.hear(prompt()), "written");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(store->get("to parent"), "\xFF\x00 back" + std::string(1, '\0'));
}

TEST_F(EntryTest, TwoProcessesSettingOneNewKeySeeTrueThenFalse) {
    open();
    auto set_in_child = [&](const std::string &value) {
        // The exit code carries set's result: 10 for a new key, 20 for a replacement. Neither is
        // 0, so a child that merely ends normally cannot pass for one of them.
        return run_in_child([&] { return Kestrin(name(), small_size, ReadWrite).set("shared", value) ? 10 : 20; });
    };
    EXPECT_EQ(set_in_child("first"), 10);
    EXPECT_EQ(set_in_child("second"), 20);
    EXPECT_EQ(open(ReadOnly)->get("shared"), "second");
}

TEST_F(EntryTest, SharedHoldKeepsWriterWaitingAndWaitingWriterKeepsNewReadersOut) {
    auto store = open();
    store->set("k", "old");
    store->set("hold", "");
    // Both children outlive the callback: they can finish only after the walk has released its
    // hold, so they are heard and waited for further down.
    std::unique_ptr<ChildProcess> writer;
    std::unique_ptr<ChildProcess> reader;
    // The walk's callback holds the store lock shared in this process.
    store->ls(
        [&](std::string, std::string) {
            writer = std::make_unique<ChildProcess>([&](ChildProcess &self) {
                Kestrin handle(name(), small_size, ReadWrite);
                handle.set("k", "new");
                self.tell("written");
                return 0;
            });
            // The writer must be queued before the reader starts, or the reader could get in
            // rightly. A failed ASSERT here returns from the callback only, not from the test.
            ASSERT_TRUE(eventually([&] { return writer_admitted(name()); })) << "the writer never asked for the lock";
            EXPECT_FALSE(writer->hear(quiet_period())) << "the writer got in during a shared hold";

            reader = std::make_unique<ChildProcess>([&](ChildProcess &self) {
                Kestrin handle(name(), small_size, ReadOnly);
                // Sent before get, so the parent can tell a reader blocked on the lock from one
                // that has not opened the store yet.
                self.tell("opened");
                self.tell("read " + handle.get("k"));
                return 0;
            });
            EXPECT_EQ(reader->hear(prompt()), "opened");
            EXPECT_FALSE(reader->hear(quiet_period())) << "a new reader got in while a writer waited";
        },
        "hold");
    // Stops the test before a null pointer is used, should the callback not have run or have
    // returned before creating the reader.
    ASSERT_TRUE(writer && reader);
    EXPECT_EQ(writer->hear(prompt()), "written");
    EXPECT_EQ(reader->hear(prompt()), "read new") << "the waiting writer goes first";
    EXPECT_EQ(writer->wait(), 0);
    EXPECT_EQ(reader->wait(), 0);
}

} // namespace
