// Full stores and a full /dev/shm: every write that does not fit fails with
// bad_alloc and leaves the store exactly as it was.
#include "kestrin_test.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

// Everything a failed write must leave alone.
struct Snapshot {
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t free_bytes;
    std::size_t value_bytes;

    bool operator==(const Snapshot &other) const {
        return entries == other.entries && free_bytes == other.free_bytes && value_bytes == other.value_bytes;
    }
};

Snapshot snapshot(Kestrin &store) {
    Snapshot shot{{}, 0, 0};
    store.ls([&](std::string k, std::string v) { shot.entries.emplace_back(std::move(k), std::move(v)); });
    const KestrinStats stats = store.stat();
    shot.free_bytes = stats.free_bytes;
    shot.value_bytes = stats.value_bytes;
    EXPECT_EQ(stats.entries, shot.entries.size());
    return shot;
}

// Runs set and says whether it fitted; a set that did not fit must have
// changed nothing.
bool fits(Kestrin &store, const std::string &key, const std::string &value) {
    const Snapshot before = snapshot(store);
    try {
        store.set(key, value);
    } catch (const bip::bad_alloc &) {
        EXPECT_TRUE(snapshot(store) == before)
            << "a failed set of " << key.size() << "+" << value.size() << " bytes changed the store";
        return false;
    }
    EXPECT_EQ(store.get(key), value);
    return true;
}

using CapacityTest = StoreTest;

class FullStoreTest : public StoreTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(FullStoreTest, EveryWriteThatDoesNotFitChangesNothing) {
    auto store = open(ReadWrite, GetParam());
    // New keys until the store is full, first with large values, then with
    // ever smaller ones to fill the gaps.
    int keys = 0;
    for (const std::size_t length :
         {std::size_t{GetParam() / 16}, std::size_t{1000}, std::size_t{100}, std::size_t{10}, std::size_t{0}}) {
        while (fits(*store, "key-" + std::to_string(keys), std::string(length, 'v')))
            ++keys;
    }
    ASSERT_GT(keys, 0);
    EXPECT_FALSE(fits(*store, "one-more", "")) << "the store was full";

    // Growing replacements fail on a full store and keep the old value.
    const std::string first = "key-0";
    const std::string old_value = store->get(first);
    EXPECT_FALSE(fits(*store, first, std::string(GetParam(), 'g')));
    EXPECT_EQ(store->get(first), old_value);

    // Shrinking replacements always fit: the old block holds them.
    for (int k = 0; k < keys; ++k) {
        const std::string key = "key-" + std::to_string(k);
        const std::size_t length = store->get(key).size();
        EXPECT_TRUE(fits(*store, key, std::string(length / 2, 's'))) << key << " halved from " << length;
        EXPECT_TRUE(fits(*store, key, std::string(length / 2, 't'))) << key << " replaced at the same length";
        EXPECT_TRUE(fits(*store, key, std::string(length / 32, 'u'))) << key << " shrunk from " << length / 2;
    }
    // Removing entries gives room back: the store takes new keys again.
    for (int k = 0; k < keys; ++k)
        EXPECT_TRUE(store->rm("key-" + std::to_string(k)));
    EXPECT_TRUE(fits(*store, "after", "room again"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullStoreTest, ::testing::Values(4096U, 65536U, 1048576U),
                         [](const auto &info) { return std::to_string(info.param) + "_bytes"; });

// Runs `body` in a child with a private /dev/shm of 1 MiB (a mount namespace
// of its own); the test is skipped where that cannot be had.
void with_small_shm(const std::function<std::string()> &body) {
    ChildProcess child([&](ChildProcess &self) {
        if (::unshare(CLONE_NEWNS) != 0) {
            self.tell(std::string("skip: unshare(CLONE_NEWNS): ") + std::strerror(errno));
            return 0;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1M") != 0) {
            self.tell(std::string("skip: mounting a 1 MiB tmpfs on /dev/shm: ") + std::strerror(errno));
            return 0;
        }
        self.tell(body());
        return 0;
    });
    const auto said = child.hear(prompt());
    EXPECT_EQ(child.wait(), 0) << "the child died (SIGBUS is 135)";
    ASSERT_TRUE(said) << "the child said nothing";
    if (said->rfind("skip: ", 0) == 0)
        GTEST_SKIP() << "needs root for a private /dev/shm (" << said->substr(6) << ")";
    EXPECT_EQ(*said, "ok");
}

bool in_shm(const std::string &name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

TEST_F(CapacityTest, FullSharedMemoryFilesystem) {
    const std::string store_name = name();
    with_small_shm([&]() -> std::string {
        // A store larger than the filesystem is refused at creation, and
        // nothing is left behind.
        if (error_of([&] { Kestrin(store_name, 64U << 20, ReadWrite); }) != bip::out_of_space_error)
            return "a 64 MiB store on a 1 MiB /dev/shm was not refused with out_of_space_error";
        if (in_shm(store_name))
            return "the refused store left its segment behind";
        if (error_of([&] { Kestrin(store_name, 4294967295U, ReadWrite); }) != bip::out_of_space_error)
            return "a 4294967295-byte store was not refused with out_of_space_error";

        // A store that fits can be filled to bad_alloc without SIGBUS.
        Kestrin store(store_name, 512 * 1024, ReadWrite);
        int written = 0;
        try {
            for (; written < 100; ++written)
                store.set("big-" + std::to_string(written), std::string(100 * 1000, 'b'));
        } catch (const bip::bad_alloc &) {
        }
        if (written == 0 || written == 100)
            return "a 512 KiB store took " + std::to_string(written) + " values of 100 kB";

        // With the filesystem full, an existing store still opens and reads.
        {
            std::ofstream filler("/dev/shm/filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), block.size()))
                ;
        }
        try {
            Kestrin again(store_name, 512 * 1024, ReadWrite);
            if (again.get("big-0") != std::string(100 * 1000, 'b'))
                return "the store reopened on a full /dev/shm lost a value";
        } catch (const std::exception &e) {
            return std::string("opening an existing store on a full /dev/shm failed: ") + e.what();
        }
        return "ok";
    });
}

} // namespace
