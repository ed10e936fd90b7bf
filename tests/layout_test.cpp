// The layout figures of the segment's types on the platform the tests run on.
// A store holds these types as they stand in memory, so every sharer must
// agree on them; a Boost release or a compiler that changes one of them
// breaks every store written before.
#include "kestrin_test.hpp"

#include <boost/core/demangle.hpp>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/offset_ptr.hpp>

#include <cstddef>
#include <iostream>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

// Compares the sizes, alignments and minimum segment size of the types kept in shared memory with
// figures pinned for each platform. The preprocessor picks a platform name and the offset pointer
// type expected there, and pinned_layout looks that name up in the table. On a platform without
// pinned figures the tests skip instead of failing. One test measures the types, one compares the
// exact segment type, and one tries sizes around the minimum on a bare segment and on the store
// constructor.
struct PlatformLayout {
    std::string_view platform;
    std::size_t shared_lock_size;
    std::size_t shared_lock_align;
    std::size_t string_size;
    std::size_t string_align;
    std::size_t offset_ptr_size;
    // In bytes, with the open-or-create header included, as min_segment_size computes it.
    std::size_t min_segment;
};

// Values follow the field order: on x86_64 the lock takes 144 bytes aligned to 8, the string 32
// aligned to 8, an offset pointer 8, and the smallest segment 288. The names must match
// this_platform letter for letter, or the lookup misses the row.
constexpr PlatformLayout pinned_layouts[] = {
    {"32-bit ARM Linux (EABI)", 128, 8, 16, 4, 4, 152},
    {"x86_64 Linux (LP64)", 144, 8, 32, 8, 8, 288},
};

#if defined(__arm__) && defined(__ARM_EABI__) && !defined(__aarch64__)
constexpr std::string_view this_platform = "32-bit ARM Linux (EABI)";
using PlatformOffsetPtr = bip::offset_ptr<void, int, unsigned int, 0u>;
#elif defined(__x86_64__) && defined(__LP64__)
constexpr std::string_view this_platform = "x86_64 Linux (LP64)";
using PlatformOffsetPtr = bip::offset_ptr<void, long, unsigned long, 0ul>;
#else
constexpr std::string_view this_platform = "";
using PlatformOffsetPtr = void;
#endif

// Returns null when no row carries this platform's name; callers must check before they read a
// figure.
const PlatformLayout *pinned_layout() {
    for (const auto &layout : pinned_layouts)
        if (layout.platform == this_platform)
            return &layout;
    return nullptr;
}

using OffsetPtr = Segment::segment_manager::void_pointer;

} // namespace

using LayoutTest = StoreTest;

TEST_F(LayoutTest, TypesHaveThePlatformsFigures) {
    const std::size_t min = min_segment_size();
    // The figures are printed and recorded before the skip below, so a run on an unpinned platform
    // still shows the values a new row would need.
    std::cout << "[  LAYOUT  ] platform: " << (this_platform.empty() ? "unknown" : this_platform) << "\n"
              << "[  LAYOUT  ] Kestrin::SharedLock: " << sizeof(Kestrin::SharedLock) << " bytes, aligned "
              << alignof(Kestrin::SharedLock) << "\n"
              << "[  LAYOUT  ] SegmentString: " << sizeof(SegmentString) << " bytes, aligned " << alignof(SegmentString)
              << "\n"
              << "[  LAYOUT  ] offset pointer: " << sizeof(OffsetPtr) << " bytes\n"
              << "[  LAYOUT  ] minimum segment: " << min << " bytes\n";
    // RecordProperty puts the figure in the test report as an integer, hence the cast from size_t.
    RecordProperty("shared_lock_size", static_cast<int>(sizeof(Kestrin::SharedLock)));
    RecordProperty("segment_string_size", static_cast<int>(sizeof(SegmentString)));
    RecordProperty("offset_ptr_size", static_cast<int>(sizeof(OffsetPtr)));
    RecordProperty("min_segment", static_cast<int>(min));

    const PlatformLayout *pinned = pinned_layout();
    if (pinned == nullptr)
        GTEST_SKIP() << "no layout figures are pinned for this platform";
    EXPECT_EQ(sizeof(Kestrin::SharedLock), pinned->shared_lock_size);
    EXPECT_EQ(alignof(Kestrin::SharedLock), pinned->shared_lock_align);
    EXPECT_EQ(sizeof(SegmentString), pinned->string_size);
    EXPECT_EQ(alignof(SegmentString), pinned->string_align);
    EXPECT_EQ(sizeof(OffsetPtr), pinned->offset_ptr_size);
    EXPECT_EQ(min, pinned->min_segment);
}

TEST_F(LayoutTest, SegmentIsTheStockTypeForThePlatformsDataModel) {
    if constexpr (std::is_void_v<PlatformOffsetPtr>) {
        GTEST_SKIP() << "no segment type is pinned for this platform";
    } else {
        using Expected =
            bip::basic_managed_shared_memory<char, bip::rbtree_best_fit<bip::mutex_family, PlatformOffsetPtr, 0u>,
                                             bip::iset_index>;
        // Equal sizes do not prove equal types, so the whole type is compared. The extra
        // parentheses keep the comma between the template arguments from splitting the macro's
        // argument.
        EXPECT_TRUE((std::is_same_v<Segment, Expected>))
            << "Segment is " << boost::core::demangle(typeid(Segment).name());
        EXPECT_TRUE((std::is_same_v<OffsetPtr, PlatformOffsetPtr>))
            << "its offset pointer is " << boost::core::demangle(typeid(OffsetPtr).name());
    }
}

TEST_F(LayoutTest, SegmentLibraryRefusesSizesBelowThePinnedMinimum) {
    const PlatformLayout *pinned = pinned_layout();
    if (pinned == nullptr)
        GTEST_SKIP() << "no minimum segment is pinned for this platform";
    const std::size_t min = pinned->min_segment;

    // The bare segment, as the store constructor makes it.
    const struct {
        // With a pinned minimum of 288, sizes 0, 1 and 287 must be refused, while 288 and 289 must
        // pass.
        std::size_t size;
        bool refused;
    } cases[] = {{0, true}, {1, true}, {min - 1, true}, {min, false}, {min + 1, false}};
    for (const auto &c : cases) {
        const auto code = error_of([&] {
            Segment segment(bip::create_only, name().c_str(), c.size);
            // The segment keeps exactly the size asked for, with no rounding: 289 stays 289.
            EXPECT_EQ(segment.get_size(), c.size);
        });
        // The segment object only unmaps when it is destroyed, so the name must go before the next
        // case can use create_only.
        bip::shared_memory_object::remove(name().c_str());
        if (c.refused)
            EXPECT_EQ(code, bip::size_error) << "size " << c.size;
        else
            EXPECT_EQ(code, bip::no_error) << "size " << c.size;
    }

    // The store constructor: one byte short is refused before anything is
    // made; at the minimum the size passes, though the lock object does not
    // fit, and the constructor takes back the segment it made.
    EXPECT_EQ(error_of([&] { open(ReadWrite, static_cast<unsigned int>(min - 1)); }), bip::size_error);
    EXPECT_FALSE(Kestrin::exists(name()));
    // At 288 bytes the size check passes, but the manager's own data leaves no room for the
    // 144-byte lock object, so constructing it raises bad_alloc.
    EXPECT_THROW(open(ReadWrite, static_cast<unsigned int>(min)), bip::bad_alloc);
    EXPECT_FALSE(Kestrin::exists(name()));
    // A read-only handle never tries to construct the lock object, so it fails on the missing lock
    // and not with bad_alloc.
    EXPECT_THROW(open(ReadOnly, static_cast<unsigned int>(min)), KestrinAccessError);
    EXPECT_TRUE(Kestrin::exists(name())) << "a refused read-only handle leaves the formatted segment";
}
