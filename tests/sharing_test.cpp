// A store shared with another user: created by root with the default or
// chosen permission bits, opened by a process that runs as an unprivileged
// user.
#include "kestrin_test.hpp"

#include <grp.h>
#include <sys/stat.h>

namespace bip = boost::interprocess;
using namespace kestrin_test;

namespace {

constexpr uid_t other_user = 65534; // nobody
constexpr gid_t other_group = 65534;

struct SharingCase {
    const char *label;
    unsigned int mode;
    // What the other user's read-only and read-write handles get: "ok" or the
    // segment library's error.
    const char *read_only;
    const char *read_write;
};

// With 0644 the reader is refused too, although the read bit is set: the lock lives inside the
// segment, so a handle that only reads must still map it for writing. The last two fields give the
// outcome for the reader and the writer.
const SharingCase sharing_cases[] = {
    {"default bits 0644: others may not map it for writing", 0644, "security_error", "security_error"},
    {"owner only 0600", 0600, "security_error", "security_error"},
    {"everyone 0666", 0666, "ok", "ok"},
};

void PrintTo(const SharingCase &c, std::ostream *out) { *out << c.label; }

// interprocess_exception derives from std::exception and so has to be caught first. Any unexpected
// error comes back as its text, which matches no expected value and shows up in the failure
// message.
std::string outcome(const std::function<void()> &call) {
    try {
        call();
    } catch (const bip::interprocess_exception &e) {
        return e.get_error_code() == bip::security_error ? "security_error"
                                                         : "interprocess_exception: " + std::string(e.what());
    } catch (const std::exception &e) {
        return std::string("exception: ") + e.what();
    }
    return "ok";
}

class SharingTest : public StoreTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingTest, AnotherUserGetsWhatTheBitsAllow) {
    // Only root can take on another user's identity.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to create the store and then act as user " << other_user;
    const SharingCase &c = GetParam();
    KestrinOptions options;
    options.mode = c.mode;
    {
        Kestrin owner(name(), small_size, ReadWrite, options);
        owner.set("from-root", "hello");
    }
    struct stat st {};
    // Reads the bits from the segment itself, so a mode that was not applied fails here and is not
    // mistaken for a wrong outcome further down.
    const int fd = ::shm_open(("/" + name()).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ::fstat(fd, &st);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, c.mode);

    ChildProcess child([&](ChildProcess &self) {
        // The user id goes last, because without root the process could no longer change its
        // groups. The change cannot be undone, so it happens in a child.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(other_group, other_group, other_group) != 0 ||
            ::setresuid(other_user, other_user, other_user) != 0) {
            self.tell("could not become the other user");
            return 1;
        }
        // Opening and using the store both run inside outcome(), so a refusal at either point
        // counts. The reader reports first and the writer second, and the parent hears the two in
        // that order.
        self.tell(outcome([&] {
            Kestrin reader(name(), small_size, ReadOnly);
            if (reader.get("from-root") != "hello")
                throw std::runtime_error("the other user read another value");
        }));
        self.tell(outcome([&] {
            Kestrin writer(name(), small_size, ReadWrite);
            writer.set("from-nobody", "hi");
        }));
        return 0;
    });
    EXPECT_EQ(child.hear(prompt()).value_or("(nothing)"), c.read_only);
    EXPECT_EQ(child.hear(prompt()).value_or("(nothing)"), c.read_write);
    EXPECT_EQ(child.wait(), 0);

    Kestrin owner(name(), small_size, ReadOnly);
    EXPECT_EQ(owner.get("from-root"), "hello") << "the other user's attempts changed the owner's entry";
    // The entry must be there exactly in the case where the write was expected to succeed.
    EXPECT_EQ(owner.fetch("from-nobody").has_value(), std::string(c.read_write) == "ok");
}

// Each octal digit is taken out in turn, so 0644 gives "mode_644". The shift binds tighter than &,
// so the middle digit is (mode >> 3) & 7.
INSTANTIATE_TEST_SUITE_P(Modes, SharingTest, ::testing::ValuesIn(sharing_cases), [](const auto &info) {
    return "mode_" + std::to_string(info.param.mode >> 6) + std::to_string(info.param.mode >> 3 & 7) +
           std::to_string(info.param.mode & 7);
});

} // namespace
