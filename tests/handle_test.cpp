// Opening, creating and removing stores, and what a handle leaves behind.
#include "kestrin_test.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

// Checks what opening, using and removing a store does to two kernel objects: the shared-memory
// segment and the named semaphore. The helpers look at both directly, through POSIX calls or a raw
// mapping, so a check does not rest on the handle under test. The fixture removes both objects
// before and after each test, so a test starts with neither. Many tests discard the handle that
// open returns, because the segment and its contents stay behind when the handle is destroyed.
std::string object_name(const std::string &name) { return name.front() == '/' ? name : "/" + name; }

// The stat of the store's shared-memory object, or nothing when it is absent.
std::optional<struct stat> segment_stat(const std::string &name) {
    // Without O_CREAT the call fails on an absent object, so looking never makes the segment a
    // test expects to be missing.
    const int fd = ::shm_open(object_name(name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    return st;
}

// The value of the store's semaphore, or nothing when it is absent.
std::optional<int> semaphore_value(const std::string &name) {
    // A flag argument of 0 opens an existing semaphore only; probing must not create one, since
    // some tests check for its absence.
    sem_t *sem = ::sem_open(object_name(name).c_str(), 0);
    if (sem == SEM_FAILED)
        return std::nullopt;
    int value = -1;
    ::sem_getvalue(sem, &value);
    ::sem_close(sem);
    return value;
}

// Opens the raw segment (no handle) to look at what it holds.
std::size_t named_objects(const std::string &name) {
    // open_only throws when the segment is absent, so callers use this only while the store's name
    // exists.
    Segment raw(bip::open_only, name.c_str());
    return raw.get_num_named_objects();
}

bool has_lock_object(const std::string &name) {
    Segment raw(bip::open_only, name.c_str());
    // find returns a pointer and an element count: 1 for a single object, 0 when the name is
    // absent.
    return raw.find<Kestrin::SharedLock>("__magic__").second == 1;
}

} // namespace

using HandleTest = StoreTest;

TEST_F(HandleTest, SizeMinimumComesFromTheSegmentLibrary) {
    const auto min = static_cast<unsigned int>(min_segment_size());
    EXPECT_EQ(error_of([&] { open(ReadWrite, min - 1); }), bip::size_error);
    EXPECT_FALSE(segment_stat(name())) << "a refused size creates nothing";
    EXPECT_FALSE(semaphore_value(name()));

    // At the minimum the segment is formatted, though the lock object does
    // not fit: a read-only handle leaves it, as it leaves every store it is
    // refused on.
    EXPECT_THROW(open(ReadOnly, min), KestrinAccessError);
    ASSERT_TRUE(segment_stat(name()));
    EXPECT_EQ(segment_stat(name())->st_size, static_cast<off_t>(min));

    // An existing store is refused below the minimum too.
    EXPECT_EQ(error_of([&] { open(ReadOnly, min - 1); }), bip::size_error);
    EXPECT_EQ(error_of([&] { open(ReadWrite, 1); }), bip::size_error);
}

TEST_F(HandleTest, ExistingStoreKeepsItsLength) {
    open(ReadWrite, small_size);
    // With small_size at 65536 these ask for 32768 and 262144 bytes; both handles must still
    // report 65536.
    for (unsigned int other : {small_size / 2, small_size * 4}) {
        auto handle = open(ReadWrite, other);
        EXPECT_EQ(segment_stat(name())->st_size, static_cast<off_t>(small_size));
        EXPECT_EQ(handle->stat().size, small_size);
    }
}

TEST_F(HandleTest, IsRwOnlyFor43) {
    // This first handle makes the lock object. Without it the handles below that are not
    // read-write would be refused before is_rw could be checked.
    open(ReadWrite);
    const struct {
        int access;
        bool rw;
    } cases[] = {{0, false}, {42, false}, {43, true}, {44, false}, {-43, false}, {ReadOnly, false}};
    for (const auto &c : cases) {
        Kestrin handle(name(), small_size, static_cast<KestrinAccessType>(c.access));
        EXPECT_EQ(handle.is_rw(), c.rw) << "access " << c.access;
    }
}

TEST_F(HandleTest, ReadOnlyOnAbsentStoreLeavesFormattedSegmentAndFails) {
    try {
        open(ReadOnly);
        FAIL() << "a read-only handle opened a store without lock object";
    } catch (const KestrinAccessError &e) {
        EXPECT_EQ(e.store(), name());
        EXPECT_EQ(e.operation(), "open");
        EXPECT_NE(std::string(e.what()).find(name()), std::string::npos);
    }
    ASSERT_TRUE(segment_stat(name()));
    // Zero names shows that the segment was formatted but got no lock object; the semaphore at 1
    // shows that the failed open did not keep it taken.
    EXPECT_EQ(named_objects(name()), 0U);
    EXPECT_EQ(semaphore_value(name()), 1);

    EXPECT_THROW(open(ReadOnly), KestrinAccessError) << "still not ready";
    auto rw = open(ReadWrite);
    EXPECT_TRUE(has_lock_object(name()));
    // Boost counts unique instances, such as the holder record, apart from named objects, so the
    // lock object alone gives 1.
    EXPECT_EQ(named_objects(name()), 1U);
    EXPECT_NO_THROW(open(ReadOnly));
}

TEST_F(HandleTest, RemoveUnlinksOnceAndTheHandleKeepsWorking) {
    auto handle = open(ReadWrite);
    handle->set("kept", "value");
    // Unlinking drops only the name. The memory lives on while this handle maps it, so the second
    // call finds nothing to unlink and the reads and writes below still work.
    EXPECT_TRUE(handle->remove());
    EXPECT_FALSE(handle->remove());
    EXPECT_FALSE(segment_stat(name()));

    EXPECT_EQ(handle->get("kept"), "value");
    EXPECT_TRUE(handle->set("after", "remove"));
    EXPECT_EQ(handle->get("after"), "remove");

    // The name is free again, so this makes a second segment while the first handle still maps the
    // old one.
    auto fresh = open(ReadWrite);
    EXPECT_EQ(fresh->stat().entries, 0U);
    EXPECT_EQ(fresh->get("kept"), "");
}

TEST_F(HandleTest, RemoveRefusedOnReadOnlyHandle) {
    auto rw = open(ReadWrite);
    auto ro = open(ReadOnly);
    try {
        ro->remove();
        FAIL() << "remove on a read-only handle";
    } catch (const KestrinAccessError &e) {
        EXPECT_EQ(e.operation(), "remove");
        EXPECT_NE(std::string(e.what()).find(name()), std::string::npos);
    }
    EXPECT_TRUE(segment_stat(name()));
    EXPECT_NO_THROW(open(ReadOnly));
}

TEST_F(HandleTest, LeadingSlashNamesTheSameStore) {
    auto plain = open(ReadWrite);
    Kestrin slashed("/" + name(), small_size, ReadWrite);
    EXPECT_TRUE(slashed.set("k", "v"));
    EXPECT_EQ(plain->get("k"), "v");
    EXPECT_EQ(named_objects(name()), 2U) << "one lock object and one entry";
    EXPECT_TRUE(slashed.remove());
    EXPECT_FALSE(plain->remove());
    EXPECT_FALSE(segment_stat(name()));
}

TEST_F(HandleTest, SemaphoreIsCreatedOnceAndNeverChanged) {
    EXPECT_FALSE(semaphore_value(name()));
    {
        auto handle = open(ReadWrite);
        EXPECT_EQ(semaphore_value(name()), 1);
        handle->set("a", "b");
        // remove unlinks the segment but not the semaphore, so the next open makes a new segment
        // under the old semaphore.
        EXPECT_TRUE(handle->remove());
        EXPECT_EQ(semaphore_value(name()), 1);
    }
    EXPECT_EQ(semaphore_value(name()), 1) << "the semaphore outlives every handle";
    open(ReadWrite);
    EXPECT_EQ(semaphore_value(name()), 1);
}

TEST_F(HandleTest, NewSegmentHasMode0644UnderAnyUmask) {
    // This umask would cut a requested 0644 down to 0600, so the check below passes only if the
    // mode does not depend on it.
    const mode_t old = ::umask(077);
    open(ReadWrite);
    ::umask(old);
    ASSERT_TRUE(segment_stat(name()));
    EXPECT_EQ(segment_stat(name())->st_mode & 0777, 0644U);
}

TEST_F(HandleTest, DestroyingHandlesLeavesEntries) {
    // The temporary handle is gone at the end of this statement, so the entry is read back when no
    // handle maps the store.
    open(ReadWrite)->set("stays", "here");
    EXPECT_EQ(open(ReadOnly)->get("stays"), "here");
}

TEST_F(HandleTest, ChildFindsTheLockObjectOfTheParent) {
    auto parent = open(ReadWrite);
    parent->set("from", "parent");
    // The child opens the store by name and reports through its exit code: 3 for a wrong object
    // count, 4 for a missing entry.
    const int code = run_in_child([&] {
        Kestrin child(name(), small_size, ReadWrite);
        Segment raw(bip::open_only, name().c_str());
        // Still one named object besides the entry: the lock object was not made again.
        if (raw.get_num_named_objects() != 2)
            return 3;
        return child.get("from") == "parent" ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(named_objects(name()), 2U);
}

TEST_F(HandleTest, AnotherOwnersSegmentIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a segment of another owner";
    open(ReadWrite);
    const int code = run_in_child([&] {
        // Dropping root cannot be undone, so it happens in the child; the parent stays root and
        // can still remove the objects afterwards.
        if (::setuid(65534) != 0)
            return 3;
        try {
            Kestrin ro(name(), small_size, ReadOnly);
        } catch (const bip::interprocess_exception &e) {
            return e.get_error_code() == bip::security_error ? 0 : 4;
        }
        return 5;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(HandleTest, ForeignObjectUnderTheLockNameIsNeverUsedAsTheLock) {
    // One object is smaller than a lock and one is larger: where a lock takes 144 bytes, the
    // second is 288 chars.
    const struct {
        std::size_t bytes;
        const char *expected;
    } cases[] = {{10, "not a lock object"}, {2 * sizeof(Kestrin::SharedLock), "not a lock object"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        {
            // The inner block unmaps this raw segment before the store is opened on it.
            Segment raw(bip::create_only, name().c_str(), small_size);
            raw.construct<char>("__magic__")[c.bytes]('x');
        }
        std::string failure;
        try {
            open(ReadWrite);
        } catch (const std::runtime_error &e) {
            failure = e.what();
        }
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        Segment raw(bip::open_only, name().c_str());
        EXPECT_EQ(*raw.find<char>("__magic__").first, 'x') << "the object is left as it was";
        // The next case uses create_only on the same name, which throws if this segment is still
        // there.
        bip::shared_memory_object::remove(name().c_str());
    }
}
