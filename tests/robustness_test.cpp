// Hostile input and dying processes: no call crashes its caller, no wait
// lasts for ever unless asked to, and a failure leaves nothing behind.
#include "kestrin_test.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

using RobustnessTest = StoreTest;

// nested(2, "a") gives "((a))". The depth must not be negative: the cast would turn it into a huge
// length.
std::string nested(int depth, const std::string &core) {
    return std::string(static_cast<std::size_t>(depth), '(') + core + std::string(static_cast<std::size_t>(depth), ')');
}

// The permission bits of a file in /dev/shm, or -1 when it is absent.
int mode_of(const std::string &file) {
    // The mask drops the file type bits and keeps the nine permission bits, so a real result is
    // never negative. Named semaphores appear in the same directory as "sem." plus their name, so
    // this serves for them too.
    struct stat st {};
    return ::stat(("/dev/shm/" + file).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

} // namespace

TEST_F(RobustnessTest, HostilePatternsRaiseInsteadOfCrashingAndFreeTheLock) {
    auto store = open(ReadWrite, 1 << 20);
    store->set(std::string(1024, 'a'), "v");
    store->set(std::string(65535, 'a'), "w");
    store->set(std::string(20, 'a'), "x");
    // The expected code tells running out of stack from running out of matching steps. "(a*)*b" is
    // the classic costly case: a run of 20 a's can be split among the repeats in exponentially
    // many ways, and none of them ends in a b.
    const struct {
        std::string pattern;
        std::regex_constants::error_type expected;
    } cases[] = {
        {nested(30, "a") + "*", std::regex_constants::error_stack},
        {"((((((a))))))*\\1", std::regex_constants::error_stack},
        {"(a*)*b", std::regex_constants::error_complexity},
        {nested(65, "a"), std::regex_constants::error_stack},
        {std::string(5000, 'a'), std::regex_constants::error_complexity},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        // Run in a child so that a stack overflow would end that process and not the test program.
        // Exit code 0 means the expected error, 3 a regex_error with another code, and 4 no
        // exception at all.
        const int code = run_in_child([&] {
            try {
                store->ls([](std::string, std::string) {}, c.pattern);
            } catch (const std::regex_error &e) {
                return e.code() == c.expected ? 0 : 3;
            }
            return 4;
        });
        EXPECT_EQ(code, 0) << "the caller must get the regex_error, not die";
        // set returns true only for a new key, so the rm below is needed for the next round to see
        // true again.
        EXPECT_TRUE(store->set("after", "1")) << "the lock is free again";
        EXPECT_TRUE(store->rm("after"));
    }
}

TEST_F(RobustnessTest, BadNamesAndAccessValuesAreRefusedBeforeAnythingIsMade) {
    // The length 6 counts the NUL and the four letters behind it. Without it the string would end
    // after "x" and the constructor would get an ordinary name.
    const std::string with_nul("x\0tail", 6);
    EXPECT_THROW(Kestrin(name() + with_nul, small_size, ReadWrite), std::invalid_argument);
    EXPECT_FALSE(Kestrin::exists(name()));

    // 252 bytes fit the 255-byte limit for a file name, but "sem." in front makes 256. The segment
    // could thus be made while its semaphore could not, which is why the check below looks for a
    // leftover segment.
    const std::string too_long(252, 'n');
    try {
        Kestrin store(too_long, small_size, ReadWrite);
        ADD_FAILURE() << "a 252-byte name was taken";
    } catch (const bip::interprocess_exception &e) {
        EXPECT_NE(std::string(e.what()).find(too_long), std::string::npos) << "the message names the store";
    }
    EXPECT_EQ(mode_of(too_long), -1) << "nothing is left behind";
    Kestrin::remove(too_long);

    const std::string with_slash = name() + "/b";
    try {
        Kestrin store(with_slash, small_size, ReadWrite);
        ADD_FAILURE() << "a name with a slash inside was taken";
    } catch (const bip::interprocess_exception &e) {
        EXPECT_NE(std::string(e.what()).find(with_slash), std::string::npos) << e.what();
    }

    const Kestrin made(name(), small_size, ReadWrite);
    // The store exists already, so only the access value is under test. Each of these values must
    // give a handle that does not count as writable.
    for (const int value : {-1, 0, 42, 44, 64, 1000, INT32_MAX}) {
        Kestrin other(name(), small_size, static_cast<KestrinAccessType>(value));
        EXPECT_FALSE(other.is_rw()) << value;
    }
}

// An opener that must not create (a tool that only looks) makes nothing,
// also when the store is removed just before it opens.
TEST_F(RobustnessTest, OpeningWithoutCreatingMakesNothing) {
    // Refusing to create has to hold for a read-write handle too, and for the semaphore as well as
    // the segment. Once the store exists, the same options open it normally.
    KestrinOptions only_existing;
    only_existing.create = false;
    for (const KestrinAccessType access : {ReadOnly, ReadWrite}) {
        EXPECT_EQ(error_of([&] { Kestrin store(name(), small_size, access, only_existing); }), bip::not_found_error);
        EXPECT_FALSE(Kestrin::exists(name()));
        EXPECT_EQ(mode_of("sem." + name()), -1);
    }
    open(ReadWrite)->set("k", "v");
    EXPECT_EQ(Kestrin(name(), small_size, ReadOnly, only_existing).get("k"), "v");
}

TEST_F(RobustnessTest, EverySpellingOfTheStoreIsTheSameStoreInsideAWalk) {
    auto store = open(ReadWrite);
    store->set("k", "v");
    // The walk below runs through `store` and the nested calls through this handle, so its hold
    // must be recognised by the store and not by the handle or the spelling.
    Kestrin slashes("//" + name(), small_size, ReadWrite);
    EXPECT_EQ(slashes.get("k"), "v") << "//x is the store x";
    store->ls([&](std::string, std::string) {
        EXPECT_THROW(slashes.set("k", "w"), std::logic_error) << "a write inside a walk raises at once";
        EXPECT_EQ(slashes.get("k"), "v") << "a read reuses the walk's hold";
    });
}

TEST_F(RobustnessTest, ModesAreTheAskedOnesWhateverTheUmask) {
    for (const unsigned int mode : {0644U, 0600U}) {
        SCOPED_TRACE(mode);
        // The umask 077 would cut 0644 down to 0600, so the mode cannot be left to file creation
        // alone. It is set in a child because a umask belongs to the whole process. The store
        // outlives the child, and the parent inspects it.
        const int code = run_in_child([&] {
            ::umask(077);
            KestrinOptions options;
            options.mode = mode;
            Kestrin store(name(), small_size, ReadWrite, options);
            return 0;
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(mode_of(name()), static_cast<int>(mode));
        EXPECT_EQ(mode_of("sem." + name()), static_cast<int>(mode));
        // Segment and semaphore both have to go, or the next round would find the old files with
        // the old mode.
        Kestrin::remove(name());
        ::sem_unlink(("/" + name()).c_str());
    }
}

TEST_F(RobustnessTest, AShorterValueFitsOnAFullStore) {
    auto store = open(ReadWrite, 64 * 1024);
    store->set("big", std::string(30000, 'b'));
    // Counts the fillers and gives each its own key. After the 30000 bytes of "big" fewer than
    // 35536 remain, so at most 35 values of 1000 bytes fit before bad_alloc ends the loop.
    std::size_t filler = 0;
    try {
        for (;; ++filler)
            store->set("f" + std::to_string(filler), std::string(1000, 'f'));
    } catch (const bip::bad_alloc &) {
    }
    // No room is left for another 1000-byte value, so this works only if the update can use the
    // space that the old value occupies. false means that the key was replaced.
    EXPECT_FALSE(store->set("big", std::string(1000, 's')));
    EXPECT_EQ(store->get("big"), std::string(1000, 's'));
}

TEST_F(RobustnessTest, RacingCreatorsAllSucceed) {
    // Who creates the store and who joins it varies with timing, hence many rounds. The removal at
    // the end of each makes the next one race over creation again.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<ChildProcess>> racers;
        for (int i = 0; i < 4; ++i)
            racers.push_back(std::make_unique<ChildProcess>([&](ChildProcess &) {
                Kestrin store(name(), small_size, ReadWrite);
                // Only the first set finds the key new and returns true. The other racers get
                // false and must then read back the same "v", which shows that they share one
                // store.
                return store.set("k", "v") || store.get("k") == "v" ? 0 : 3;
            }));
        for (auto &racer : racers)
            EXPECT_EQ(racer->wait(), 0) << "round " << round;
        Kestrin::remove(name());
    }
}

TEST_F(RobustnessTest, BoundedWaitsRaiseKestrinTimeoutAndChangeNothing) {
    open(ReadWrite)->set("k", "v");
    const auto holder = raw_lock_holder(name());
    KestrinOptions options;
    options.timeout = milliseconds(200);
    Kestrin bounded(name(), small_size, ReadWrite, options);
    // Each label is also the operation name that the exception has to report. The "w" written by
    // the set must not show up in the final get.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"get", [&] { bounded.get("k"); }},
        {"set", [&] { bounded.set("k", "w"); }},
        {"rm", [&] { bounded.rm("k"); }},
        {"ls", [&] { bounded.ls([](std::string, std::string) {}); }},
    };
    for (const auto &[operation, call] : calls) {
        try {
            call();
            ADD_FAILURE() << operation << " did not wait";
        } catch (const KestrinTimeout &e) {
            EXPECT_EQ(e.operation(), operation);
            EXPECT_EQ(e.store(), name());
        }
    }
    // The holder has to be gone before the last get, which is bound by the same 200 ms and would
    // time out too.
    holder->tell("go");
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(bounded.get("k"), "v") << "nothing changed";
}

// In a private mount namespace with a 1 MiB /dev/shm: a store larger than
// the room is refused at once and leaves nothing; an existing store opens
// though /dev/shm is full.
TEST_F(RobustnessTest, AFullShmFilesystemFailsAtCreationNotLater) {
    const int code = run_in_child([&] {
        // Marking the tree private has to come before the tmpfs mount; otherwise the mount could
        // spread to the namespace outside and cover the real /dev/shm. 77 reports that this setup
        // was not possible, and the parent turns it into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1M") != 0)
            return 77;
        try {
            // 64 MiB against 1 MiB of room. The refusal has to come from the constructor, as an
            // error that names the store, and not as a bus error when a page is first touched.
            Kestrin big(name(), 64U << 20, ReadWrite);
            return 3;
        } catch (const bip::interprocess_exception &e) {
            if (e.get_error_code() != bip::out_of_space_error ||
                std::string(e.what()).find(name()) == std::string::npos)
                return 4;
        }
        if (Kestrin::exists(name()))
            return 5;
        {
            Kestrin small(name(), 64 * 1024, ReadWrite);
            small.set("k", "v");
        }
        // The text is 2 MiB on a 1 MiB file system, so the write is cut short. An ofstream records
        // that without throwing, and the full file system is what the next step needs.
        std::ofstream("/dev/shm/filler") << std::string(2 << 20, 'x'); // fills what is left
        Kestrin again(name(), 64 * 1024, ReadWrite);
        return again.get("k") == "v" ? 0 : 6;
    });
    if (code == 77)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(code, 0);
}
