// The holder record: holds of threads that die are released on their
// behalf, once, and only where nothing in the segment was being changed.
#include "kestrin_test.hpp"

#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

using HoldersTest = StoreTest;

// A child that opens the store and holds it shared inside a listing
// callback until it is killed or told to go on.
std::unique_ptr<ChildProcess> reader_in_callback(const std::string &store) {
    auto reader = std::make_unique<ChildProcess>([store](ChildProcess &self) {
        Kestrin mine(store, small_size, ReadOnly);
        mine.ls([&](std::string, std::string) {
            self.tell("walking");
            self.await();
        });
        return 0;
    });
    if (reader->hear(prompt()) != "walking")
        throw std::runtime_error("the reader did not start its walk");
    return reader;
}

// True when the lock's own count of holders is zero: a raw try of the
// exclusive lock, as a process without the record would make it. A hold
// released twice would leave the count wrapped and this false.
bool lock_is_free(const std::string &store) {
    Segment raw(bip::open_only, store.c_str());
    auto &mutex = raw.find<Kestrin::SharedLock>("__magic__").first->mutex;
    if (!mutex.try_lock())
        return false;
    mutex.unlock();
    return true;
}

int write_within(const std::string &store, milliseconds bound) {
    KestrinOptions options;
    options.timeout = bound;
    Kestrin mine(store, small_size, ReadWrite, options);
    try {
        mine.set("written", "yes");
    } catch (const KestrinTimeout &) {
        return 1;
    }
    return 0;
}

} // namespace

// A reader killed inside a listing callback, and a writer killed while it
// waited behind that listing: the next writer gets the lock by itself.
TEST_F(HoldersTest, HoldsOfKilledReadersAndWaitersAreReleased) {
    KESTRIN_NEEDS_ROBUST_MUTEXES();
    auto store = open(ReadWrite);
    for (const char *key : {"a", "b", "c"})
        store->set(key, "v");
    const auto reader = reader_in_callback(name());
    ChildProcess waiter([&](ChildProcess &self) {
        Kestrin mine(name(), small_size, ReadWrite);
        self.tell("waiting");
        mine.set("w", "never");
        return 0;
    });
    ASSERT_EQ(waiter.hear(prompt()), "waiting");
    EXPECT_TRUE(eventually([&] { return writer_admitted(name()); }));
    waiter.kill();
    reader->kill();

    EXPECT_EQ(run_in_child([&] { return write_within(name(), prompt()); }), 0) << "the dead holds were released";
    EXPECT_EQ(store->stat().entries, 4U);
    EXPECT_EQ(store->fetch("w"), std::nullopt);
    EXPECT_TRUE(lock_is_free(name()));
}

// Several dead readers beside a live one: the dead are released, the live
// one keeps its hold until it lets go, and writers racing to release the
// dead release each hold once.
TEST_F(HoldersTest, DeadReadersAreReleasedOnceAndLiveOnesKeepTheirHold) {
    KESTRIN_NEEDS_ROBUST_MUTEXES();
    open(ReadWrite)->set("k", "v");
    std::vector<std::unique_ptr<ChildProcess>> dead;
    for (int i = 0; i < 3; ++i)
        dead.push_back(reader_in_callback(name()));
    const auto live = reader_in_callback(name());
    for (auto &reader : dead)
        reader->kill();

    // Two writers wait and release the dead at the same moment; the live
    // reader keeps both out until their bound.
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int i = 0; i < 2; ++i)
        writers.push_back(
            std::make_unique<ChildProcess>([&](ChildProcess &) { return write_within(name(), milliseconds(1500)); }));
    for (auto &writer : writers)
        EXPECT_EQ(writer->wait(), 1) << "a writer got in beside a live reader";

    live->tell("go");
    EXPECT_EQ(live->wait(), 0);
    EXPECT_EQ(run_in_child([&] { return write_within(name(), prompt()); }), 0);
    EXPECT_TRUE(lock_is_free(name())) << "every hold released exactly once";
}

// Waiters of this build never park in the lock's condition variables, so a
// waiter killed at any moment of its wait leaves the lock working for the
// next release, round after round.
TEST_F(HoldersTest, WaitersKilledAnywhereNeverWedgeTheLock) {
    KESTRIN_NEEDS_ROBUST_MUTEXES();
    open(ReadWrite)->set("k", "v");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto holder = raw_lock_holder(name());
        std::vector<std::unique_ptr<ChildProcess>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::make_unique<ChildProcess>([&, i](ChildProcess &self) {
                Kestrin mine(name(), small_size, ReadWrite);
                self.tell("waiting");
                if (i == 0)
                    mine.set("k", "w");
                else
                    mine.get("k");
                return 0;
            }));
        for (auto &waiter : waiters)
            ASSERT_EQ(waiter->hear(prompt()), "waiting");
        ::usleep(static_cast<useconds_t>(1000 * (round % 5)));
        waiters[static_cast<std::size_t>(round) % waiters.size()]->kill();
        holder->tell("go");
        EXPECT_EQ(holder->wait(), 0) << "the release blocked";
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            if (i != static_cast<std::size_t>(round) % waiters.size()) {
                EXPECT_EQ(waiters[i]->wait(), 0) << "a live waiter never got the lock";
            }
        }
    }
    EXPECT_TRUE(lock_is_free(name()));
}

// A writer that dies while it changes the segment is reported and left
// alone: no waiter releases it, only the operator's release does.
TEST_F(HoldersTest, ADeadWriterIsReportedAndReleasedOnlyByTheOperator) {
    KESTRIN_NEEDS_ROBUST_MUTEXES();
    auto store = open(ReadWrite);
    store->set("k", "v");
    kill_a_writer_mid_change(name());

    EXPECT_EQ(run_in_child([&] { return write_within(name(), milliseconds(1000)); }), 1)
        << "a waiter released a writer that died mid-change";
    const KestrinLockReport report = store->check(milliseconds(300));
    EXPECT_FALSE(report.shared);
    EXPECT_FALSE(report.exclusive);
    ASSERT_EQ(report.holders.size(), 1U);
    EXPECT_EQ(report.holders[0].mode, KestrinHolder::Writing);
    EXPECT_FALSE(report.holders[0].alive);

    Kestrin reader(name(), small_size, ReadOnly);
    EXPECT_THROW(reader.release_dead_writers(), KestrinAccessError);
    EXPECT_EQ(store->release_dead_writers(), 1U);
    EXPECT_EQ(store->release_dead_writers(), 0U) << "released once";
    EXPECT_EQ(store->get("k"), "v");
    EXPECT_TRUE(store->set("after", "x"));
    EXPECT_TRUE(store->check(milliseconds(300)).exclusive);
    EXPECT_TRUE(lock_is_free(name()));
}
