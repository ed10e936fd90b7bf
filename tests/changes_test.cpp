// Waiting for changes: waiters in other processes wake for the writes that
// concern them and only those, time out, die without a trace, and come in
// crowds.
#include "kestrin_test.hpp"

#include <changes.hpp>

#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;
using kestrin_detail::bucket_of;
using kestrin_detail::key_hash;

namespace {

using ChangesTest = StoreTest;

// Takes the bucket from kestrin_detail's own functions, so the keys chosen here match the index
// that RecordProbe::bucket_word uses on bucket_changes.
std::uint32_t bucket(const std::string &key) { return bucket_of(key_hash(key)); }

// A key other than `key` whose bucket is (or is not) `key`'s; `skip` gives
// another one.
std::string key_beside(const std::string &key, bool same_bucket, int skip = 0) {
    // Candidates run k0, k1, k2 and so on in a fixed order, and the search has no upper bound: it
    // ends only when a match turns up.
    for (int i = 0;; ++i) {
        const std::string candidate = "k" + std::to_string(i);
        // skip is decremented only for candidates that pass the first two tests. With skip = 2,
        // two matches take it to 1 and then 0, and the third match is returned, so different skips
        // give different keys.
        if (candidate != key && (bucket(candidate) == bucket(key)) == same_bucket && skip-- == 0)
            return candidate;
    }
}

// The store's change words as another process sees them, through a mapping
// of its own.
class RecordProbe {
  public:
    // Opens a segment that must already exist. A store too small to hold the record makes find
    // yield a null pointer, which is turned into an exception here so that the accessors can
    // dereference record_ unchecked.
    explicit RecordProbe(const std::string &store) : raw_(bip::open_only, store.c_str()) {
        record_ = raw_.find<kestrin_detail::HolderRecord>(bip::unique_instance).first;
        if (record_ == nullptr)
            throw std::runtime_error("the store has no record");
    }
    // The raw word, sleeper mark included: compare two readings only when the mark is known to be
    // the same in both.
    std::uint32_t store_word() const { return record_->changes.load(); }
    std::uint32_t bucket_word(const std::string &key) const { return record_->bucket_changes[bucket(key)].load(); }
    // True when a waiter has marked the word as slept on.
    static bool slept_on(std::uint32_t word) { return (word & kestrin_detail::sleeper_bit) != 0; }
    // The words are loaded one after another, not as one snapshot, so a false result means
    // something only while no waiter is about to sleep.
    bool any_slept_on() const {
        bool any = slept_on(store_word());
        for (const auto &word : record_->bucket_changes)
            any = any || slept_on(word.load());
        return any;
    }

  private:
    // Owns the mapping that record_ points into, so it has to live as long as record_ is used.
    Segment raw_;
    const kestrin_detail::HolderRecord *record_;
};

std::string said(KestrinWait result) { return result == KestrinWait::Changed ? "changed" : "timed out"; }

enum class On { key, store };

// A child that takes a point of `key` (or of the store), says "waiting",
// waits and says what it found, with the value of `key` as it then reads it.
std::unique_ptr<ChildProcess> waiter(const std::string &store, const std::string &key, On on = On::key) {
    // Captures by copy, so the child's body does not depend on this function's parameters, which
    // are gone once the ChildProcess is returned.
    auto child = std::make_unique<ChildProcess>([=](ChildProcess &self) {
        Kestrin handle(store, small_size, ReadOnly);
        // The point is taken before "waiting" is sent. Whatever the parent writes after hearing
        // that word is therefore later than the point and counts as a change, even if the child
        // has not gone to sleep yet.
        const std::uint64_t point = on == On::store ? handle.changes() : handle.changes(key);
        self.tell("waiting");
        const KestrinWait result = on == On::store ? handle.wait(point, prompt()) : handle.wait(key, point, prompt());
        self.tell(said(result) + " " + handle.get(key));
        return 0;
    });
    // A child that stays silent is caught too: hear then gives an empty optional, which differs
    // from every string. "waiting" does not yet mean asleep, so tests that need a sleeping child
    // poll slept_on as well.
    if (child->hear(prompt()) != "waiting")
        throw std::runtime_error("the waiter did not start");
    return child;
}

} // namespace

TEST_F(ChangesTest, KeyWaiterWakesForItsKeyOnly) {
    auto store = open();
    const std::string key = "job";
    for (const bool same_bucket : {false, true}) {
        SCOPED_TRACE(same_bucket ? "another key of its bucket" : "a key of another bucket");
        // The first round leaves the key set to "go". Removing it before the waiter takes its
        // point gives both rounds the same start without counting as a change for the waiter.
        store->rm(key);
        const std::string other = key_beside(key, same_bucket);
        auto child = waiter(name(), key);
        const RecordProbe probe(name());
        // Without this the writes below could run before the child sleeps, and the test would not
        // show that a sleeping waiter stays quiet.
        ASSERT_TRUE(eventually([&] { return RecordProbe::slept_on(probe.bucket_word(key)); }));
        // In the second round these two writes fall in the bucket the child is waiting on, so it
        // has to tell them apart from writes of its own key.
        store->set(other, "1");
        store->rm(other);
        EXPECT_EQ(child->hear(quiet_period()), std::nullopt) << "woke for " << other;
        store->set(key, "go");
        EXPECT_EQ(child->hear(prompt()), "changed go");
        EXPECT_EQ(child->wait(), 0);
    }
}

TEST_F(ChangesTest, StoreWaiterWakesForEveryKindOfWrite) {
    auto store = open();
    store->set("present", "1");
    store->set("count", "1");
    // The order matters: rm needs the "a" that set wrote, and compare_and_set works once, taking
    // "present" from 1 to 2. Each entry must really change the store, or its waiter would time
    // out.
    const std::pair<const char *, std::function<void()>> writes[] = {
        {"set", [&] { store->set("a", "1"); }},
        {"rm", [&] { store->rm("a"); }},
        {"update", [&] { store->update([](Kestrin::Txn &t) { t.set("b", "2"); }); }},
        {"set_if_absent", [&] { store->set_if_absent("c", "3"); }},
        {"compare_and_set", [&] { store->compare_and_set("present", "1", "2"); }},
        {"add", [&] { store->add("count"); }},
    };
    for (const auto &[what, write] : writes) {
        SCOPED_TRACE(what);
        auto child = waiter(name(), "present", On::store);
        const RecordProbe probe(name());
        ASSERT_TRUE(eventually([&] { return RecordProbe::slept_on(probe.store_word()); }));
        const std::string value = store->get("present");
        write();
        // The expected value is read after the write, because the child also reads it after
        // waking: "changed 1" up to set_if_absent, "changed 2" from compare_and_set on.
        EXPECT_EQ(child->hear(prompt()), "changed " + store->get("present")) << "was " << value;
        EXPECT_EQ(child->wait(), 0);
    }
}

TEST_F(ChangesTest, WritesThatChangeNothingAdvanceNothing) {
    auto store = open();
    store->set("present", "1");
    // Not a number, which is what makes the add below throw invalid_argument.
    store->set("count", "x");
    const std::pair<const char *, std::function<void()>> no_ops[] = {
        {"rm of an absent key", [&] { store->rm("absent"); }},
        {"set_if_absent of a present key", [&] { store->set_if_absent("present", "2"); }},
        {"compare_and_set that fails", [&] { store->compare_and_set("present", "0", "2"); }},
        {"add that is refused", [&] { EXPECT_THROW(store->add("count"), std::invalid_argument); }},
        {"empty transaction", [&] { store->update([](Kestrin::Txn &) {}); }},
        {"transaction that removes an absent key", [&] { store->update([](Kestrin::Txn &t) { t.rm("absent"); }); }},
        {"transaction that throws",
         [&] {
             // The exception leaves update after a set was already made in the transaction, so
             // this covers giving up a pending write, not just an empty transaction.
             EXPECT_THROW(store->update([](Kestrin::Txn &t) {
                 t.set("present", "3");
                 throw std::runtime_error("no");
             }),
                          std::runtime_error);
         }},
    };
    for (const auto &[what, no_op] : no_ops) {
        SCOPED_TRACE(what);
        const std::uint64_t before = store->changes();
        const std::uint64_t key_before = store->changes("present");
        no_op();
        EXPECT_EQ(store->changes(), before);
        EXPECT_EQ(store->changes("present"), key_before);
        // A wait of no length from the earlier point would return Changed if the no-op had been
        // counted.
        EXPECT_EQ(store->wait(before, milliseconds(0)), KestrinWait::TimedOut);
    }
}

TEST_F(ChangesTest, WaitsTimeOutAndReturnAtOnceForWhatAlreadyHappened) {
    auto store = open();
    store->set("here", "1");
    // Both points are taken after the set, so that write is already behind them and the waits
    // below have nothing to report.
    const std::uint64_t point = store->changes();
    const std::uint64_t key_point = store->changes("here");
    const milliseconds short_wait(50);
    EXPECT_EQ(store->wait(point, short_wait), KestrinWait::TimedOut);
    EXPECT_EQ(store->wait("here", key_point, short_wait), KestrinWait::TimedOut);
    EXPECT_EQ(store->wait_for("here", KestrinKeyState::Absent, short_wait), KestrinWait::TimedOut);
    EXPECT_EQ(store->wait_for("gone", KestrinKeyState::Present, short_wait), KestrinWait::TimedOut);
    // What is already so ends a wait of no length.
    EXPECT_EQ(store->wait_for("here", KestrinKeyState::Present, milliseconds(0)), KestrinWait::Changed);
    EXPECT_EQ(store->wait_for("gone", KestrinKeyState::Absent, milliseconds(0)), KestrinWait::Changed);
    store->set("here", "2");
    EXPECT_EQ(store->wait(point, milliseconds(0)), KestrinWait::Changed);
    EXPECT_EQ(store->wait("here", key_point, milliseconds(0)), KestrinWait::Changed);
    // A write of the key that the bucket's history no longer holds, after
    // as many writes of other keys of the bucket as it keeps, is still seen.
    const std::uint64_t before = store->changes("here");
    // This is the write that must not be missed. The loop then sets change_history different keys
    // of the same bucket, since each i skips one more match.
    store->set("here", "3");
    for (int i = 0; i < static_cast<int>(kestrin_detail::change_history); ++i)
        store->set(key_beside("here", true, i), "x");
    EXPECT_EQ(store->wait("here", before, milliseconds(0)), KestrinWait::Changed);
    // A key is named by its bytes before a NUL, for waits as for writes.
    EXPECT_EQ(store->changes(std::string("here\0tail", 9)), store->changes("here"));
}

TEST_F(ChangesTest, WaitFromGoesOnWhereTheLastWaitStopped) {
    auto store = open();
    const std::uint64_t first = store->changes("job");
    std::uint64_t point = first;
    // More writes of the bucket than its history keeps, each seen by a wait.
    for (int i = 0; i < 2 * static_cast<int>(kestrin_detail::change_history); ++i) {
        // Each of these is a change of the bucket but not of "job", so each wait has to time out.
        store->set(key_beside("job", true, i), "x");
        // wait_from moves point forward even when it times out. If point stayed put, the loop
        // would outrun the history halfway through and the result would become Changed, as the
        // wait from first shows below.
        EXPECT_EQ(store->wait_from("job", point, milliseconds(0)), KestrinWait::TimedOut) << i;
    }
    // Twice change_history writes lie between first and now. When the history no longer reaches
    // back to the point, the answer is Changed: a waiter may wake for nothing but does not miss a
    // write.
    EXPECT_EQ(store->wait("job", first, milliseconds(0)), KestrinWait::Changed)
        << "from the first point it cannot tell";
    store->set("job", "1");
    EXPECT_EQ(store->wait_from("job", point, milliseconds(0)), KestrinWait::Changed);
    EXPECT_EQ(store->wait_from("job", point, milliseconds(0)), KestrinWait::TimedOut) << "counted once";
    EXPECT_EQ(point, store->changes("job"));
}

TEST_F(ChangesTest, WaitForPresenceOrAbsenceInAnotherProcess) {
    auto store = open();
    // The order is needed: the Present round starts with "job" absent and leaves it set, which is
    // the start the Absent round relies on.
    for (const auto state : {KestrinKeyState::Present, KestrinKeyState::Absent}) {
        const bool present = state == KestrinKeyState::Present;
        SCOPED_TRACE(present ? "present" : "absent");
        ChildProcess child([&](ChildProcess &self) {
            Kestrin handle(name(), small_size, ReadOnly);
            self.tell("waiting");
            const KestrinWait result = handle.wait_for("job", state, prompt());
            self.tell(said(result) + (handle.fetch("job") ? " present" : " absent"));
            return 0;
        });
        ASSERT_EQ(child.hear(prompt()), "waiting");
        const RecordProbe probe(name());
        ASSERT_TRUE(eventually([&] { return RecordProbe::slept_on(probe.bucket_word("job")); }));
        // A write of the key that leaves it in the other state does not end the wait.
        if (present) {
            // Any set of "job" itself would make it present and end the wait, so this round writes
            // another key of the bucket instead.
            store->set(key_beside("job", true), "x");
        } else {
            // Overwriting changes the key but leaves it present, so a waiter for absence has to
            // look again and go back to sleep.
            store->set("job", "still here");
        }
        EXPECT_EQ(child.hear(quiet_period()), std::nullopt);
        if (present)
            store->set("job", "1");
        else
            store->rm("job");
        EXPECT_EQ(child.hear(prompt()), present ? "changed present" : "changed absent");
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(ChangesTest, KilledWaitersLeaveWritersNoWakeUpCallsToMake) {
    auto store = open();
    // One waiter of each kind, so that both the bucket's word and the store's word carry a mark
    // when the children are killed.
    auto key_waiter = waiter(name(), "job");
    auto store_waiter = waiter(name(), "job", On::store);
    const RecordProbe probe(name());
    ASSERT_TRUE(eventually(
        [&] { return RecordProbe::slept_on(probe.bucket_word("job")) && RecordProbe::slept_on(probe.store_word()); }));
    key_waiter->kill();
    store_waiter->kill();
    // The marks of the dead cost the first write one wake-up call each...
    EXPECT_TRUE(RecordProbe::slept_on(probe.bucket_word("job")));
    store->set("job", "1");
    // ...and the writes after it none: no word is marked as slept on.
    EXPECT_FALSE(probe.any_slept_on());
    // The mark was just found clear and is checked again after the next write, so the two raw
    // words can be compared directly: one write moves the word by exactly 2.
    const std::uint32_t before = probe.store_word();
    store->set("job", "2");
    EXPECT_EQ(probe.store_word(), before + 2) << "one change counted, nothing else";
    EXPECT_FALSE(probe.any_slept_on());
}

TEST_F(ChangesTest, SixtyFourWaitersAllWakeForOneWrite) {
    auto store = open();
    // Even-numbered children wait on the key and odd-numbered ones on the store, 32 of each, so
    // the single set has to wake sleepers on two different words.
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    for (int i = 0; i < 64; ++i)
        waiters.push_back(waiter(name(), "job", i % 2 == 0 ? On::key : On::store));
    const RecordProbe probe(name());
    // The marks prove only that at least one waiter sleeps on each word. Those still on their way
    // took their points before the set, so they report the change as well.
    ASSERT_TRUE(eventually(
        [&] { return RecordProbe::slept_on(probe.bucket_word("job")) && RecordProbe::slept_on(probe.store_word()); }));
    store->set("job", "go");
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE("waiter " + std::to_string(i));
        EXPECT_EQ(waiters[i]->hear(prompt()), "changed go");
        EXPECT_EQ(waiters[i]->wait(), 0);
    }
}

TEST_F(ChangesTest, WaitingInsideAHoldOfTheSameStoreRaises) {
    auto store = open();
    auto other = open();
    const auto all_waits = [&](Kestrin &handle) {
        EXPECT_THROW(handle.wait(handle.changes(), milliseconds(0)), std::logic_error);
        EXPECT_THROW(handle.wait("k", handle.changes("k"), milliseconds(0)), std::logic_error);
        // "k" is present, so outside a hold this wait would end at once. It must throw all the
        // same, which means the hold is checked before the state of the key.
        EXPECT_THROW(handle.wait_for("k", KestrinKeyState::Present, milliseconds(0)), std::logic_error);
    };
    store->set("k", "1");
    // Here and in update the hold is taken through one handle and the wait made through another,
    // so the check has to go by store and not by handle. The view case uses a single handle.
    store->ls([&](std::string, std::string) { all_waits(*other); });
    store->view([&](Kestrin::View &) { all_waits(*store); });
    store->update([&](Kestrin::Txn &) { all_waits(*other); });
}

TEST_F(ChangesTest, StoreWithoutRecordWaitsByLooking) {
    // Big enough for the lock object and an entry, too small for the record.
    const unsigned int size = 3 * 1024;
    auto store = open(ReadWrite, size);
    {
        Segment raw(bip::open_only, name().c_str());
        // Guards the premise: if the record did fit at this size, the rest of the test would pass
        // without trying a store that lacks one.
        ASSERT_EQ(raw.find<kestrin_detail::HolderRecord>(bip::unique_instance).first, nullptr);
    }
    store->set("job", "0");
    EXPECT_EQ(store->wait(store->changes(), milliseconds(20)), KestrinWait::TimedOut);
    for (const bool of_key : {false, true}) {
        SCOPED_TRACE(of_key ? "key" : "store");
        ChildProcess child([&](ChildProcess &self) {
            Kestrin handle(name(), size, ReadOnly);
            const std::uint64_t point = of_key ? handle.changes("job") : handle.changes();
            self.tell("waiting");
            const KestrinWait result = of_key ? handle.wait("job", point, prompt()) : handle.wait(point, prompt());
            self.tell(said(result) + " " + handle.get("job"));
            return 0;
        });
        ASSERT_EQ(child.hear(prompt()), "waiting");
        // The value differs from the one already stored in both rounds: "0" becomes "1" for the
        // store wait, then "1" becomes "2" for the key wait.
        const std::string value = of_key ? "2" : "1";
        // There is no word to poll for a sleeping child here. The write may come before the
        // child's first look, and the point taken before "waiting" covers that case.
        store->set("job", value);
        EXPECT_EQ(child.hear(prompt()), "changed " + value);
        EXPECT_EQ(child.wait(), 0);
    }
}
