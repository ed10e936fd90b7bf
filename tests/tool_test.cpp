// The kestrin command-line tool, run as real processes: its commands, the
// escaping of ls, dumps and loads, and how it fails.
#include "kestrin_test.hpp"

#include <changes.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <random>
#include <regex>
#include <utility>
#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;
using namespace std::string_literals;

namespace {

// ---- Running the tool ----

struct Result {
    // The value -1 is no exit code of a process, so a run that finish gave up on fails a status
    // check as well.
    int status = -1; // the exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Where the program's standard output goes. Capture is a pipe that finish reads, Full is
// /dev/full, where each write fails with ENOSPC, and NoReader is a pipe whose read end is closed
// before the fork, so that a write raises SIGPIPE.
enum class Stdout { Capture, Full, NoReader };

// One run of a program (the tool unless `words` name another), fed `input`
// on standard input. Every wait is bounded; a run that outlives its bound is
// killed and fails the test.
class ToolRun {
  public:
    // Starts the process at once and leaves the feeding and reading to finish. `args` are appended
    // to `words`, so run_shell gets "/bin/sh -c script" followed by the script's $0 and $1.
    explicit ToolRun(const std::vector<std::string> &args, std::string input = {}, Stdout mode = Stdout::Capture,
                     std::vector<std::string> words = {KESTRIN_TOOL})
        : input_(std::move(input)) {
        // A program may end without reading its input, and finish would then write to a pipe with
        // no reader. With SIGPIPE at its default that would kill the whole test process; ignored,
        // the write fails with EPIPE instead. The static makes this happen once per process.
        static const bool parent_ignores_sigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
        (void)parent_ignores_sigpipe;
        words.insert(words.end(), args.begin(), args.end());
        // The command line as failure messages show it. Words over 40 bytes are cut, because some
        // tests pass keys of 65535 bytes and more.
        for (const auto &w : words)
            shown_ += (shown_.empty() ? "" : " ") + (w.size() > 40 ? w.substr(0, 40) + "..." : w);
        // execv wants pointers to writable strings. They point into the buffers of `words`, which
        // must not change from here on. Building the array before the fork leaves the child
        // nothing to allocate between fork and exec.
        std::vector<char *> argv;
        argv.reserve(words.size() + 1);
        for (auto &w : words)
            argv.push_back(w.data());
        // execv finds the end of the array by this null pointer.
        argv.push_back(nullptr);

        // The pipes are close-on-exec, so the child loses its copies of the test's ends when it
        // executes the program. If it kept the write end of its own standard input, it would never
        // read an end of file. The dup2 copies on descriptors 0 to 2 do not carry the flag and
        // stay open.
        int in[2];
        // These stay -1 with Stdout::Full, which tells finish that there is no output to read.
        int out[2] = {-1, -1};
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        int child_out = -1;
        if (mode == Stdout::Full) {
            child_out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else {
            if (::pipe2(out, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            child_out = out[1];
            // The read end has to go before the fork. A copy inherited by the child would count as
            // a reader until the exec, and one left in the test would let the tool fill the pipe
            // and block instead of getting SIGPIPE.
            if (mode == Stdout::NoReader) {
                ::close(out[0]);
                out[0] = -1;
            }
        }
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        // The child from here to _exit. The parent-death signal ends the program if the test
        // process dies first, so an aborted test leaves no tool waiting on a lock. Exit code 127
        // means that the program could not be executed, as in a shell.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(child_out, STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // An ignored signal stays ignored across exec. Without this reset the tool would
            // inherit the SIG_IGN set above, and the tests that expect status 128 + SIGPIPE would
            // see a write error instead.
            std::signal(SIGPIPE, SIG_DFL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(child_out);
        ::close(err[1]);
        // The child's ends have just been closed here. As long as the test held a write end of the
        // output pipes, finish would never read an end of file from them.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        ::fcntl(in_, F_SETFL, O_NONBLOCK);
        // With nothing to feed, the program sees the end of its input at once. A load run with an
        // empty input therefore reads an empty dump rather than waiting for one.
        if (input_.empty())
            close_fd(in_);
    }

    // The object owns a process and up to three descriptors. A copy would signal, reap and close
    // them a second time, by which time the numbers may belong to something else.
    ToolRun(const ToolRun &) = delete;
    ToolRun &operator=(const ToolRun &) = delete;
    ToolRun(ToolRun &&) = delete;
    ToolRun &operator=(ToolRun &&) = delete;

    // Ends a process that nobody has reaped yet: one that overran its bound, or one left behind
    // when an ASSERT returned from the test early. After reaping, the pid may be reused, so it
    // must not be signalled again; `reaped_` guards that.
    ~ToolRun() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int *fd : {&in_, &out_, &err_})
            close_fd(*fd);
    }

    pid_t pid() const { return pid_; }

    // True while the process has not ended.
    bool running() {
        // WNOHANG makes waitpid return 0 while the process lives. A process can be reaped only
        // once, so the answer is kept in `reaped_` and its status in `wait_status_` for finish.
        // That lets a test call running before finish.
        if (!reaped_ && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_)
            reaped_ = true;
        // A process that was just reaped counts as ended in the same call.
        return !reaped_;
    }

    // Feeds the input, collects both outputs and waits for the end.
    Result finish(milliseconds bound = prompt()) {
        Result result;
        // One deadline covers both the exchange of data and the wait for the exit, so the two
        // together cannot take twice the bound.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::size_t written = 0;
        bool late = false;
        // The three pipes are served together until all are closed. Writing the whole input first
        // could deadlock: the program may block on a full output pipe and stop reading while the
        // test is still writing.
        while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
            // The array is rebuilt on each round, since pipes close one by one and the open ones
            // must stand first. `owners` remembers which member each slot came from, so that
            // closing through it also sets the member to -1.
            std::array<pollfd, 3> fds{};
            std::array<int *, 3> owners{};
            nfds_t n = 0;
            for (int *fd : {&in_, &out_, &err_})
                if (*fd >= 0) {
                    // The test writes to the program's input, so it waits for room there, and for
                    // data on the other two.
                    fds[n] = pollfd{*fd, static_cast<short>(fd == &in_ ? POLLOUT : POLLIN), 0};
                    owners[n++] = fd;
                }
            // Computed anew on each round, so that neither steady small outputs nor interrupted
            // polls stretch the bound.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                late = true;
                break;
            }
            // An interrupted poll is no error. The revents fields are still zero from the
            // initialisation, so the loop below skips all slots and the next round polls again
            // with the time that is left.
            if (::poll(fds.data(), n, static_cast<int>(left.count())) < 0 && errno != EINTR)
                throw std::runtime_error("poll failed");
            for (nfds_t i = 0; i < n; ++i) {
                // Not only the requested events show up here: poll also reports a hang-up or an
                // error on the pipe. The read or write below then returns the end or the error and
                // the descriptor is closed.
                if (fds[i].revents == 0)
                    continue;
                int &fd = *owners[i];
                if (&fd == &in_) {
                    // At most 65536 bytes are offered at a time. The descriptor is non-blocking,
                    // so the pipe may take fewer, and `written` advances by what it really took. A
                    // dump of over 1 MiB thus goes out in many rounds, with the outputs drained in
                    // between.
                    const std::size_t chunk = std::min<std::size_t>(input_.size() - written, 1 << 16);
                    const ssize_t done = ::write(fd, input_.data() + written, chunk);
                    if (done > 0)
                        written += static_cast<std::size_t>(done);
                    // Closing after the last byte gives the program its end of file, without which
                    // a command that reads its value from standard input would hang. Errors such
                    // as EPIPE also end the feeding without failing the test: a program may
                    // rightly refuse its arguments and exit without reading.
                    if (written == input_.size() || (done < 0 && errno != EAGAIN && errno != EINTR))
                        close_fd(fd);
                    continue;
                }
                char buffer[1 << 16];
                // poll has reported this descriptor, so the read does not block even though the
                // output pipes are in blocking mode. A result of 0 is the end of file, which comes
                // when the last write end is closed.
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got > 0)
                    (&fd == &out_ ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
                else if (got == 0 || errno != EINTR)
                    close_fd(fd);
            }
        }
        // Closed outputs do not prove that the process has ended, so its exit is polled for every
        // millisecond against the same deadline.
        while (!late && running()) {
            if (std::chrono::steady_clock::now() > deadline)
                late = true;
            else
                ::usleep(1000);
        }
        // The result keeps the output collected so far and its status of -1. The process itself is
        // killed and reaped by the destructor.
        if (late) {
            ADD_FAILURE() << shown_ << " did not finish within " << bound.count() << " ms";
            return result;
        }
        // The convention of a shell: an exit code is passed on as it is, and a signal is added to
        // 128. A tool ended by SIGTERM, which is 15 on Linux, gives 143.
        result.status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
        return result;
    }

  private:
    // Takes the member by reference and marks it closed, so a second call does nothing and the
    // loop in finish can tell open pipes from closed ones.
    static void close_fd(int &fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Kept for the life of the run, since finish writes from it piece by piece.
    std::string input_;
    std::string shown_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Filled by waitpid and meaningful only once `reaped_` is true.
    int wait_status_ = 0;
    bool reaped_ = false;
};

// The usual way to run the tool: start it, feed it and collect the result in one expression. Tests
// that must act while the tool is running make a ToolRun themselves and call finish later.
Result run(const std::vector<std::string> &args, const std::string &input = {}, Stdout mode = Stdout::Capture) {
    return ToolRun(args, input, mode).finish();
}

// Runs `script` with /bin/sh, `args` as $0, $1 and so on.
Result run_shell(const std::string &script, const std::vector<std::string> &args) {
    return ToolRun(args, {}, Stdout::Capture, {"/bin/sh", "-c", script}).finish();
}

// ---- Looking at stores from the test ----

// True when neither the store's segment nor its semaphore exists.
bool nothing_named(const std::string &store) {
    // Flags of 0 open an existing semaphore and never create one, so the check does not make what
    // it looks for.
    sem_t *sem = ::sem_open(("/" + store).c_str(), 0);
    if (sem != SEM_FAILED)
        ::sem_close(sem);
    return !Kestrin::exists(store) && sem == SEM_FAILED;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads through the library instead of the tool, so a tool that misreports its own work is
// noticed. The entries come in the order in which the handle lists them, which is why callers
// compare them with in_store_order.
Entries contents(const std::string &store) {
    Kestrin handle(store, small_size, ReadOnly);
    Entries all;
    handle.ls([&](std::string key, std::string value) { all.emplace_back(std::move(key), std::move(value)); });
    return all;
}

// Sets the entries through the library, creating a store of `size` bytes if there is none. The
// handle is gone on return while the store stays for the tool to open.
void fill(const std::string &store, const Entries &entries, unsigned int size = 1 << 20) {
    Kestrin handle(store, size, ReadWrite);
    for (const auto &[key, value] : entries)
        handle.set(key, value);
}

// The store's order: shorter keys first, then bytewise as unsigned values.
Entries in_store_order(Entries entries) {
    // Length decides before content: "nul" comes before "empty" although "e" sorts before "n". For
    // equal lengths std::string compares its characters as unsigned values, so a key starting with
    // \xff sorts after one starting with "a", whatever the signedness of char.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    return entries;
}

// Splits text in which `end` closes each record instead of separating them. "a\nb\n" gives "a" and
// "b", and a lone "\n" gives one empty record, which is how the empty key is listed.
std::vector<std::string> split(const std::string &text, char end) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(end); at != std::string::npos; at = text.find(end, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // After the last terminator `start` is just past it. It equals the size when the text ends
    // with a terminator or is empty; any rest would be a record cut short.
    EXPECT_EQ(start, text.size()) << "the last record is not ended";
    return parts;
}

// The documented escaping of ls, read back; nothing for a malformed line.
std::optional<std::string> unescape(const std::string &line) {
    std::string bytes;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A listing must be printable ASCII, so any other raw byte makes the line malformed. Where
        // char is signed, bytes from 0x80 up are negative and caught by the first comparison;
        // where it is unsigned, by the second.
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
        if (c != '\\') {
            bytes += c;
            continue;
        }
        // Steps to the character after the backslash. A backslash at the end of the line escapes
        // nothing and is malformed.
        if (++i == line.size())
            return std::nullopt;
        switch (line[i]) {
        case '\\':
            bytes += '\\';
            break;
        case 'n':
            bytes += '\n';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'x': {
            // Only lower-case digits are accepted, so "\xFF" written by the tool would count as
            // malformed while "\xff" is right.
            static const std::string hex = "0123456789abcdef";
            // Both digits must be inside the line. For the line \x41, of size 4, `i` is 1 at the
            // "x", and i + 2 = 3 is still in range.
            if (i + 2 >= line.size())
                return std::nullopt;
            const auto high = hex.find(line[i + 1]);
            const auto low = hex.find(line[i + 2]);
            if (high == std::string::npos || low == std::string::npos)
                return std::nullopt;
            // The positions in `hex` are the digits' values: "ff" gives 15 * 16 + 15 = 255.
            bytes += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own increment then moves on to the next character.
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return bytes;
}

// Keys with the bytes that escaping must handle: control bytes, backslash
// sequences that look like escapes, bytes above 0x7F, and every byte but NUL.
std::vector<std::string> awkward_keys() {
    // The 255 bytes from 1 to 255 in one key. NUL is left out because no store can hold it in a
    // key; the tests put NUL into the values instead.
    std::string every_byte;
    for (int b = 1; b < 256; ++b)
        every_byte += static_cast<char>(b);
    // The keys are all different, which the tests rely on when they compare counts. Some are pairs
    // that careless escaping would mix up: a newline and the two characters \n, or the four
    // characters \x41 and the letter A.
    return {"\n",       "\t",    "\\", "\\n",    "a\nb", "tab\there", "\x01\x02\x7f",  "\xff\xfe", "\xc3\xa9t\xc3\xa9",
            " spaced ", "\\x41", "A",  "cr\r\n", "-",    "\x1b[31m",  "quote\"'`$(x)", every_byte};
}

// ---- Writing dumps by hand, from the documented format ----

std::uint32_t crc32(const std::string &bytes) {
    // The common reflected CRC-32: it starts with all bits set, takes the low bit first and
    // inverts the result. "123456789" gives cbf43926.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
        // Without the cast a negative char would be sign-extended and flip the upper 24 bits of
        // the checksum as well.
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    }
    return ~crc;
}

std::string hex8(std::uint32_t value) {
    // Eight digits and the terminating NUL. The zero padding keeps the width fixed: 0x1a becomes
    // "0000001a".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Turns three bytes at a time into four characters. For the single byte "a", 0x61, the group is
// 0x610000; its first two six-bit parts are 24 and 16, which give "YQ", and the rest is padded to
// "YQ==".
std::string base64(const std::string &bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero, so the unused bits of the last character are zero.
        // That is the canonical form, which the tool insists on.
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        // With n bytes left, n + 1 characters carry data: one byte gives two characters and two
        // "=", two bytes give three and one "=". The shift binds tighter than the mask, so each
        // character takes six bits from the top down.
        for (std::size_t j = 0; j < 4; ++j)
            text += j <= bytes.size() - i ? alphabet[group >> (18 - 6 * j) & 0x3F] : '=';
    }
    return text;
}

// The lengths count the raw bytes, not the base64 text: entry_line("a", "1") is "entry key=1:YQ==
// value=1:MQ==". An empty key or value is written as "0:" with nothing after it.
std::string entry_line(const std::string &key, const std::string &value) {
    return "entry key=" + std::to_string(key.size()) + ":" + base64(key) + " value=" + std::to_string(value.size()) +
           ":" + base64(value);
}

// A dump with these line bodies after the first line, each with its
// checksum, and a correct end line.
std::string make_dump(const std::vector<std::string> &bodies, const std::string &first = "kestrin-dump 1") {
    // The bodies are taken as they are, even when they are wrong on purpose. Their checksums are
    // still right, so a refusal of such a dump comes from the check of its content. The entry
    // count in the store line is the caller's to get right.
    std::string text = first + "\n";
    for (const auto &body : bodies)
        text += body + " crc=" + hex8(crc32(body)) + "\n";
    // The checksum of the end line covers the whole text before it, including the first line,
    // which has no checksum of its own, and the newlines.
    return text + "end crc=" + hex8(crc32(text)) + "\n";
}

std::size_t line_of(const std::string &text, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// ---- The fixture ----

// A second store, for loads, removed afterwards like the first.
class ToolTest : public StoreTest {
  public:
    ToolTest() = default;
    // Runs after a failed test too, so a copy does not survive into a later one. Objects that do
    // not exist are no problem for the removal.
    ~ToolTest() override { remove_copy(); }
    ToolTest(const ToolTest &) = delete;
    ToolTest &operator=(const ToolTest &) = delete;
    ToolTest(ToolTest &&) = delete;
    ToolTest &operator=(ToolTest &&) = delete;

  protected:
    // Starts with name(), so one prefix finds the objects of both stores in a listing.
    std::string copy() const { return name() + "-copy"; }

    // Removes the segment and the semaphore directly, without opening the store, and so works
    // whatever state it is in. Some tests call it halfway, because a load or set would otherwise
    // find the old store and keep its size.
    void remove_copy() const {
        bip::shared_memory_object::remove(copy().c_str());
        ::sem_unlink(("/" + copy()).c_str());
    }
};

// One command with everything it must produce. Both outputs are compared whole, so an unexpected
// warning fails a step.
struct Step {
    const char *label;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err; // the whole of standard error
};

// The steps run in order on whatever the earlier ones left behind, so their order matters. A
// failed step is reported under its label and the later ones still run.
void check_steps(const std::vector<Step> &steps) {
    for (const auto &step : steps) {
        SCOPED_TRACE(step.label);
        const Result r = run(step.args, step.input);
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(r.err, step.err);
    }
}

} // namespace

TEST_F(ToolTest, CommandsOnOneStore) {
    const std::string s = name();
    const std::string e = "kestrin: " + s + ": ";
    const std::string raw = "\xff\x01\n\t\\ raw";
    // The `s` suffix makes a string of three bytes. From a plain literal the string would end
    // before the NUL.
    const std::string with_nul = "a\0b"s;
    // The listings follow the store's order: the empty key, "-k", "nul", "raw", "empty", "shape",
    // "colour", by lengths 0, 2, 3, 3, 5, 5 and 6. The pattern "o" lists nothing, although
    // "colour" contains one, because a pattern must match the whole key. Status 1 stands for
    // something absent and 2 for an error.
    check_steps({
        {"no new store unless asked",
         {"set", s, "colour", "blue"},
         "",
         1,
         "",
         e + "no store named " + s + " (--create or --size makes one)\n"},
        {"a new key in a new store", {"set", "--create", s, "colour", "blue"}, "", 0, "", ""},
        {"get prints the bytes only", {"get", s, "colour"}, "", 0, "blue", ""},
        {"a replaced value, verbose",
         {"set", "--verbose", s, "colour", "red"},
         "",
         0,
         "",
         e + "\"colour\": replaced\n"},
        {"a new key, verbose", {"set", "-v", s, "shape", "round"}, "", 0, "", e + "\"shape\": new key\n"},
        {"value from standard input", {"set", s, "raw"}, raw, 0, "", ""},
        {"value from standard input by -", {"set", s, "nul", "-"}, with_nul, 0, "", ""},
        {"binary value back", {"get", s, "raw"}, "", 0, raw, ""},
        {"value with NUL back", {"get", s, "nul"}, "", 0, with_nul, ""},
        {"empty value", {"set", s, "empty", ""}, "", 0, "", ""},
        {"empty value prints nothing", {"get", s, "empty"}, "", 0, "", ""},
        {"absent key", {"get", s, "nope"}, "", 1, "", e + "no key \"nope\"\n"},
        {"key after --", {"set", s, "--", "-k", "dashed"}, "", 0, "", ""},
        {"get key after --", {"get", s, "--", "-k"}, "", 0, "dashed", ""},
        {"the empty key", {"set", s, "", "nameless"}, "", 0, "", ""},
        {"get the empty key", {"get", s, ""}, "", 0, "nameless", ""},
        {"ls in store order", {"ls", s}, "", 0, "\n-k\nnul\nraw\nempty\nshape\ncolour\n", ""},
        {"ls pattern matches whole keys", {"ls", s, "[a-z]{5}"}, "", 0, "empty\nshape\n", ""},
        {"ls pattern matching nothing", {"ls", s, "o"}, "", 0, "", ""},
        {"ls empty pattern lists all", {"ls", s, ""}, "", 0, "\n-k\nnul\nraw\nempty\nshape\ncolour\n", ""},
        {"ls --values escapes",
         {"ls", "--values", s, "raw|nul|empty"},
         "",
         0,
         "nul\ta\\x00b\nraw\t\\xff\\x01\\n\\t\\\\ raw\nempty\t\n",
         ""},
        {"ls -0 --values", {"ls", "-0", "--values", s, "raw|c.*"}, "", 0, "raw\0"s + raw + "\0colour\0red\0"s, ""},
        {"ls -0 refuses a value with NUL",
         {"ls", "--null", "--values", s, "nul"},
         "",
         2,
         "",
         e + "the value of \"nul\" contains a NUL byte, which --null cannot show\n"},
        {"ls -0 keys only", {"ls", "-0", s, "nul|raw"}, "", 0, "nul\0raw\0"s, ""},
        {"rm", {"rm", s, "shape"}, "", 0, "", ""},
        {"rm again", {"rm", s, "shape"}, "", 1, "", e + "no key \"shape\"\n"},
        {"reserved key", {"rm", s, "__magic__"}, "", 2, "", e + "the key \"__magic__\" is reserved\n"},
        {"reserved key is no entry", {"get", s, "__magic__"}, "", 1, "", e + "no key \"__magic__\"\n"},
        {"bad pattern",
         {"ls", s, "a("},
         "",
         2,
         "",
         e + "bad pattern \"a(\": Mismatched '(' and ')' in regular expression\n"},
        {"remove unlinks the segment and the semaphore",
         {"remove", s},
         "",
         0,
         "unlinked segment /dev/shm/" + s + "\nunlinked semaphore /dev/shm/sem." + s + "\n",
         ""},
        {"gone", {"get", s, "colour"}, "", 1, "", e + "no store named " + s + "\n"},
        {"remove again", {"remove", s}, "", 1, "", e + "no store named " + s + "\n"},
    });
    // The last two commands addressed the store after its removal; neither may have brought it
    // back.
    EXPECT_TRUE(nothing_named(s));
}

TEST_F(ToolTest, ReadingAnAbsentStoreCreatesNothing) {
    const std::string s = name();
    // rm and remove are here as well: they change a store but have no reason to make one.
    const std::vector<std::vector<std::string>> reads = {
        {"get", s, "k"}, {"rm", s, "k"}, {"ls", s},     {"ls", "--values", s, "k.*"},
        {"stat", s},     {"dump", s},    {"remove", s},
    };
    for (const auto &args : reads) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrin: " + s + ": no store named " + s + "\n");
        EXPECT_TRUE(nothing_named(s));
    }
    // Writes too, unless asked to create the store: a typo makes no store.
    const std::string dump = make_dump({"store size=65536 entries=1", entry_line("k", "v")});
    // Each command comes with its standard input: the second set has no value argument and takes
    // "v" from there, and the load gets a valid dump, so the absent store is its only problem.
    for (const auto &[args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"set", s, "k", "v"}, ""}, {{"set", "--verbose", s, "k"}, "v"}, {{"load", s}, dump}}) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args, input);
        EXPECT_EQ(r.status, 1);
        // The commands that can create a store add the hint on how to do so; those above do not.
        EXPECT_EQ(r.err, "kestrin: " + s + ": no store named " + s + " (--create or --size makes one)\n");
        EXPECT_TRUE(nothing_named(s));
    }
}

TEST_F(ToolTest, RefusedCommandLinesCreateNothing) {
    const std::string s = name();
    // The store does not exist in any of these cases, yet the status is 2 and not the 1 of an
    // absent store. So the arguments, and for load the dump itself, are judged before the store is
    // looked for. The key of 65536 bytes is one byte over the limit.
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string message; // the start of standard error
    } cases[] = {
        {{}, "", "kestrin: no command\n"},
        {{"frobnicate", s}, "", "kestrin: unknown command \"frobnicate\"\n"},
        {{"--frobnicate"}, "", "kestrin: unknown command \"--frobnicate\"\n"},
        {{"get", s}, "", "kestrin: missing arguments for get\nUsage: kestrin get STORE KEY\n"},
        {{"get"}, "", "kestrin: missing STORE for get\n"},
        {{"rm", s, "a", "b"}, "", "kestrin: too many arguments for rm\n"},
        {{"get", "--values", s, "k"}, "", "kestrin: unknown option \"--values\" for get\n"},
        {{"set", s, "k", "v", "--size"}, "", "kestrin: option --size needs a value for set\n"},
        {{"ls", "--values=yes", s}, "", "kestrin: option --values takes no value for ls\n"},
        {{"get", "", "k"}, "", "kestrin: empty STORE name for get\n"},
        {{"ls", s, "("}, "", "kestrin: " + s + ": bad pattern \"(\""},
        {{"ls", s, "[z-a]"}, "", "kestrin: " + s + ": bad pattern \"[z-a]\""},
        {{"set", s, "__magic__", "v"}, "", "kestrin: " + s + ": the key \"__magic__\" is reserved\n"},
        {{"set", s, std::string(65536, 'k'), "v"}, "", "kestrin: " + s + ": the key is longer than 65535 bytes\n"},
        {{"load", s}, "not a dump\n", "kestrin: " + s + ": dump refused, nothing written: line 1: not a kestrin dump"},
        {{"load", s}, "", "kestrin: " + s + ": dump refused, nothing written: line 1: the dump is empty\n"},
    };
    for (const auto &c : cases) {
        // The case without arguments has no first word to show, and one with a single word would
        // only repeat it.
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
        const Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Only the beginning is compared, since a usage text or the reason from the regular
        // expression library may follow.
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
        EXPECT_TRUE(nothing_named(s));
    }
}

TEST_F(ToolTest, SizesAreCheckedBeforeAnythingIsCreated) {
    const std::string s = name();
    // The limits are approached from both sides: 4095 and 3K, which is 3072, are under the floor
    // of 4096, and 4G is 4294967296, one more than 32 bits can hold. The number with twenty nines
    // does not fit in 64 bits either and must be called too large, not wrapped to something small.
    const struct {
        const char *size;
        const char *problem;
    } refused[] = {
        {"", "bad size"},
        {"abc", "bad size"},
        {"12X", "bad size"},
        {"1.5M", "bad size"},
        {"-1", "bad size"},
        {"5M5", "bad size"},
        {"1KB", "bad size"},
        {" 1M", "bad size"},
        {"0", "is too small"},
        {"4095", "is too small"},
        {"3K", "is too small"},
        {"4G", "is too large"},
        {"4294967296", "is too large"},
        {"99999999999999999999", "is too large"},
    };
    for (const auto &c : refused) {
        // Both commands that take a size must agree. The load gets a valid empty dump, so that
        // nothing but the size can be refused.
        for (const char *command : {"set", "load"}) {
            SCOPED_TRACE(std::string(command) + " --size \"" + c.size + "\"");
            const Result r = std::string(command) == "set"
                                 ? run({"set", "--size", c.size, s, "k", "v"})
                                 : run({"load", "--size", c.size, s}, make_dump({"store size=65536 entries=0"}));
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("kestrin: " + s + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
            EXPECT_TRUE(nothing_named(s));
        }
    }

    // Covers the long and short option, the form with "=", suffixes in either case and the default
    // of --create. 4097 must stay 4097, without rounding to a page.
    const struct {
        std::vector<std::string> options;
        std::size_t bytes;
    } accepted[] = {
        {{"--size", "4096"}, 4096}, {{"-s", "64K"}, 65536},   {{"--size=2m"}, 2U << 20},
        {{"--size", "4097"}, 4097}, {{"--create"}, 1U << 20}, {{"--size", "1g"}, 1U << 30},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.bytes);
        std::vector<std::string> args = c.options;
        // The command goes before the options and the operands after them, giving for example "set
        // --size 4096 STORE k value".
        args.insert(args.begin(), "set");
        args.insert(args.end(), {s, "k", "value"});
        ASSERT_EQ(run(args).status, 0);

        const Result stat = run({"stat", s});
        EXPECT_EQ(stat.status, 0);
        // The size given here has no effect on a store that exists; the handle reports the store's
        // own size.
        const KestrinStats seen = Kestrin(s, small_size, ReadOnly).stat();
        EXPECT_EQ(seen.size, c.bytes);
        // The free bytes are taken from the library, as they depend on the store's internals. The
        // five value bytes are those of "value"; the key is not counted.
        EXPECT_EQ(stat.out, "size " + std::to_string(seen.size) + "\nfree_bytes " + std::to_string(seen.free_bytes) +
                                "\nentries 1\nvalue_bytes 5\n");

        // The size of an existing store stays.
        const Result again = run({"set", "--verbose", "--size", "8K", s, "k2", "v2"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "kestrin: " + s + ": --size ignored: the store exists (" + std::to_string(c.bytes) +
                                 " bytes)\nkestrin: " + s + ": \"k2\": new key\n");
        // The 8K asked for by the second set must not have changed the store.
        EXPECT_EQ(Kestrin(s, small_size, ReadOnly).stat().size, c.bytes);
        // The next case has to find no store, or its size would be ignored.
        ASSERT_EQ(run({"remove", s}).status, 0);
    }
}

TEST_F(ToolTest, EscapedListingsReadBackToTheKeysAndValues) {
    const std::string s = name();
    Entries entries;
    // Each value starts with NUL and ends with its key, so the value column has to escape the same
    // awkward bytes and NUL besides.
    for (const auto &key : awkward_keys())
        entries.emplace_back(key, "\0v:"s + key);
    fill(s, entries);
    const Entries expected = in_store_order(entries);

    const Result keys = run({"ls", s});
    ASSERT_EQ(keys.status, 0);
    // Newlines inside keys are escaped, so a raw newline can only end a line and the number of
    // lines must equal the number of keys.
    const auto key_lines = split(keys.out, '\n');
    ASSERT_EQ(key_lines.size(), expected.size()) << "one line per key";

    const Result both = run({"ls", "--values", s});
    ASSERT_EQ(both.status, 0);
    const auto lines = split(both.out, '\n');
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // A tab inside a key or value is escaped, so the first raw tab separates the two columns
        // and there must be no second one.
        const std::size_t tab = lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos);
        EXPECT_EQ(lines[i].find('\t', tab + 1), std::string::npos) << "one tab only";
        // A key has to look the same whether or not its value is shown.
        EXPECT_EQ(lines[i].substr(0, tab), key_lines[i]);
        EXPECT_EQ(unescape(lines[i].substr(0, tab)), expected[i].first);
        EXPECT_EQ(unescape(lines[i].substr(tab + 1)), expected[i].second);
    }

    // The escapes themselves, as documented.
    const struct {
        // Reading back proves only that the escaping can be undone; these lines fix its exact
        // form. The key of backslash and "n" is printed with its backslash doubled, and a carriage
        // return has no short form but appears as \x0d.
        std::string key;
        std::string line;
    } pinned[] = {
        {"\n", "\\n"},
        {"\\n", "\\\\n"},
        {"a\nb", "a\\nb"},
        {"tab\there", "tab\\there"},
        {"\x01\x02\x7f", "\\x01\\x02\\x7f"},
        {"\xff\xfe", "\\xff\\xfe"},
        {" spaced ", " spaced "},
        {"\\x41", "\\\\x41"},
        {"cr\r\n", "cr\\x0d\\n"},
        {"quote\"'`$(x)", "quote\"'`$(x)"},
    };
    for (const auto &p : pinned)
        EXPECT_NE(std::find(key_lines.begin(), key_lines.end(), p.line), key_lines.end()) << p.line;
}

TEST_F(ToolTest, BinaryKeysAndValuesPassThroughNullRecordsGetAndStandardInput) {
    const std::string s = name();
    Entries expected;
    for (const auto &key : awkward_keys()) {
        // NUL in front, the key in the middle and a newline at the end: a tool that stops at NUL
        // or trims the last newline changes the value.
        const std::string value = "\0"s + key + "\xff\n";
        // The value comes from standard input because an argument cannot contain NUL. The first
        // run creates the store and for the later ones -c changes nothing.
        ASSERT_EQ(run({"set", "-c", s, key}, value).status, 0);
        expected.emplace_back(key, value);
    }
    expected = in_store_order(expected);

    const Result listed = run({"ls", "-0", s});
    ASSERT_EQ(listed.status, 0);
    // No key contains NUL, so it can separate the raw keys, even the one with all other bytes.
    const auto keys = split(listed.out, '\0');
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i], expected[i].first);
        // The key goes from the listing straight back to get; after "--" one such as "-" cannot be
        // taken for an option.
        const Result value = run({"get", s, "--", keys[i]});
        EXPECT_EQ(value.status, 0);
        EXPECT_EQ(value.out, expected[i].second);
    }

    // Values without NUL can follow their keys.
    for (auto &[key, value] : expected) {
        // Changes the value in `expected` too, through the reference. The new one has no NUL, so
        // it can be an argument and a record of --null, and ends in a byte above 0x7F.
        value = key + "\x80";
        ASSERT_EQ(run({"set", s, "--", key, value}).status, 0);
    }
    const Result records = run({"ls", "--null", "--values", s});
    ASSERT_EQ(records.status, 0);
    const auto fields = split(records.out, '\0');
    // Keys and values alternate: entry i has its key at 2 * i and its value right after it.
    ASSERT_EQ(fields.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fields[2 * i], expected[i].first);
        EXPECT_EQ(fields[2 * i + 1], expected[i].second);
    }
}

TEST_F(ToolTest, PatternsMatchTheLongestKeys) {
    if (!deep_stack_in_use)
        GTEST_SKIP() << "built with a sanitizer that cannot follow the private stack that long keys need";
    const std::string s = name();
    // 65535 bytes, the longest key the tool accepts.
    const std::string longest(65535, 'k');
    fill(s, {{longest, "long"}, {"kk", "short"}, {"kx", "other"}});
    // Patterns that repeat, group and refer back over 65535 characters. "(k*)*x" is the hard one:
    // it can divide the long key in countless ways and must still find, within the run's time
    // bound, that only "kx" matches. The long key comes last in each listing because shorter keys
    // go first.
    const struct {
        const char *pattern;
        std::string out;
    } cases[] = {
        {"k*", "kk\n" + longest + "\n"},         {".*", "kk\nkx\n" + longest + "\n"},
        {"(k|x)*", "kk\nkx\n" + longest + "\n"}, {"(k*)*x", "kx\n"},
        {"(k)\\1*", "kk\n" + longest + "\n"},    {"k{65535}", longest + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        const Result r = run({"ls", s, c.pattern});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ToolTest, DumpLoadDumpGivesTheSameBytes) {
    const std::string s = name();
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string large(1 << 20, '\0');
    for (char &c : large)
        c = static_cast<char>(random());
    // The extremes of length: an empty key, the longest key, a value of 1 MiB and an empty value.
    Entries entries = {
        {"", "the empty key"}, {std::string(65535, 'k'), "the longest key"}, {"large", large}, {"empty value", ""}};
    for (const auto &key : awkward_keys())
        entries.emplace_back(key, "\0\x01"s + key + "\r\n\xff");
    fill(s, entries, 4U << 20);

    const Result first = run({"dump", s});
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    // The first line is 14 characters and its newline.
    EXPECT_EQ(first.out.substr(0, 15), "kestrin-dump 1\n");
    EXPECT_TRUE(std::all_of(first.out.begin(), first.out.end(), [](char c) {
        return c == '\n' || (c >= 0x20 && c <= 0x7E);
    })) << "a dump is printable ASCII in lines";

    // --create without --size takes the size from the dump's store line: 4 << 20 is 4194304 bytes.
    // The store is new, so no entry counts as replaced.
    const Result load = run({"load", "--verbose", "--create", copy()}, first.out);
    ASSERT_EQ(load.status, 0);
    EXPECT_EQ(load.err, "kestrin: " + copy() + ": created the store (4194304 bytes)\nkestrin: " + copy() + ": loaded " +
                            std::to_string(entries.size()) + " entries (" + std::to_string(entries.size()) +
                            " new, 0 replaced)\n");
    EXPECT_EQ(contents(copy()), in_store_order(entries));
    EXPECT_EQ(Kestrin(copy(), small_size, ReadOnly).stat().size, 4U << 20) << "the dump's size";

    const Result second = run({"dump", copy()});
    ASSERT_EQ(second.status, 0);
    // Compared as a plain condition, so that a failure does not print two dumps of more than a
    // megabyte each.
    EXPECT_TRUE(first.out == second.out) << "the dumps differ";

    // --size overrides the dump's size for a new store.
    remove_copy();
    ASSERT_EQ(run({"load", "--size", "8M", copy()}, first.out).status, 0);
    EXPECT_EQ(Kestrin(copy(), small_size, ReadOnly).stat().size, 8U << 20);
    EXPECT_EQ(contents(copy()), in_store_order(entries));
}

TEST_F(ToolTest, HandWrittenDumpsLoadOrAreRefusedAtTheirBadLine) {
    // A dump written from the documented format alone, as another machine
    // would write it.
    const std::string good = make_dump({"store size=65536 entries=3", entry_line("from", "elsewhere"),
                                        entry_line("bin\x01", "\0\xff"s), entry_line("", "")});
    const Result loaded = run({"load", "--create", name()}, good);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // Both keys of four bytes sort by their first byte, "b" before "f", after the empty key. The
    // dump had them in another order, which load accepts.
    EXPECT_EQ(contents(name()), (Entries{{"", ""}, {"bin\x01", "\0\xff"s}, {"from", "elsewhere"}}));
    EXPECT_EQ(Kestrin(name(), small_size, ReadOnly).stat().size, 65536U);
    // The expected dump is built by this file's own checksum and base64, so the tool's writer is
    // held to the format and not just to its own reader.
    EXPECT_EQ(run({"dump", name()}).out, make_dump({"store size=65536 entries=3", entry_line("", ""),
                                                    entry_line("bin\x01", "\0\xff"s), entry_line("from", "elsewhere")}))
        << "a dump lists the entries in the store's order";

    // The refused dumps go to a store that holds entries, so that a partial write would show.
    const Entries before = {{"keep", "me"}, {"from", "here"}};
    fill(copy(), before);
    const std::string one = entry_line("a", "1");
    const struct {
        const char *label;
        std::string dump;
        std::string error; // after "dump refused, nothing written: "
    } refused[] = {
        {"a key with NUL", make_dump({"store size=65536 entries=1", entry_line("a\0b"s, "v")}),
         "line 3: the key contains a NUL byte, which no store can hold"},
        {"the same key twice", make_dump({"store size=65536 entries=2", one, one}), "line 4: the key of line 3 again"},
        {"the lock's name", make_dump({"store size=65536 entries=1", entry_line("__magic__", "v")}),
         "line 3: the key \"__magic__\" is reserved"},
        {"a key over 65535 bytes", make_dump({"store size=65536 entries=1", entry_line(std::string(65536, 'k'), "")}),
         "line 3: the key is longer than 65535 bytes"},
        {"fewer entries than announced", make_dump({"store size=65536 entries=2", one}),
         "line 4: the store line announces 2 entries, found 1"},
        {"more entries than announced", make_dump({"store size=65536 entries=1", one, entry_line("b", "2")}),
         "line 4: more entries than the 1 the store line announces"},
        {"size 0", make_dump({"store size=0 entries=0"}),
         "line 2: the store size is not a number from 1 to 4294967295"},
        {"size over 32 bits", make_dump({"store size=4294967296 entries=0"}),
         "line 2: the store size is not a number from 1 to 4294967295"},
        {"a wrong length", make_dump({"store size=65536 entries=1", "entry key=2:YQ== value=0:"}),
         "line 3: the key has 1 bytes, not the 2 its length says"},
        {"padding bits set", make_dump({"store size=65536 entries=1", "entry key=1:YR== value=0:"}),
         "line 3: the key is not canonical base64"},
        {"a leading zero", make_dump({"store size=65536 entries=1", "entry key=01:YQ== value=0:"}),
         "line 3: the key length is not a number"},
        {"an extra field", make_dump({"store size=65536 entries=1", one + " more"}),
         "line 3: expected \"entry key=LENGTH:BASE64 value=LENGTH:BASE64\" or the end line"},
        {"another version", make_dump({"store size=65536 entries=0"}, "kestrin-dump 2"),
         "line 1: unsupported dump version \"2\" (this kestrin reads version 1)"},
        {"text after the end", good + "x\n", "line 7: text after the end line"},
        {"CRLF line ends", std::regex_replace(good, std::regex("\n"), "\r\n"),
         "line 1: unsupported dump version \"1\\x0d\" (this kestrin reads version 1)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.label);
        // No --create is needed, as the store was filled above.
        const Result r = run({"load", copy()}, c.dump);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "kestrin: " + copy() + ": dump refused, nothing written: " + c.error + "\n");
        EXPECT_EQ(contents(copy()), in_store_order(before));
    }
}

TEST_F(ToolTest, TruncatedOrFlippedDumpsChangeNothing) {
    // Small entries keep the dump short. The tool runs once for each of its bytes in both loops
    // below.
    fill(name(), {{"alpha", "1"}, {"", "empty key"}, {"bin\xff\n", "\0\x01\x02"s}, {"empty", ""}});
    const std::string dump = run({"dump", name()}).out;
    ASSERT_EQ(dump.substr(0, 15), "kestrin-dump 1\n");
    const Entries before = {{"alpha", "other"}, {"kept", "as it was"}};
    fill(copy(), before);
    const Entries unchanged = in_store_order(before);

    // Every proper prefix.
    for (std::size_t length = 0; length < dump.size(); ++length) {
        // The lengths go from 0 to one less than the whole, so the last case lacks nothing but the
        // final newline and must be refused too.
        SCOPED_TRACE("the first " + std::to_string(length) + " bytes");
        const Result r = run({"load", copy()}, dump.substr(0, length));
        EXPECT_EQ(r.status, 2);
        // A cut right after a newline names the next line, the one that is missing.
        const std::string where = "line " + std::to_string(line_of(dump, length)) + ": ";
        const std::string what = length == 0 ? "the dump is empty" : "the dump is truncated";
        EXPECT_NE(r.err.find("dump refused, nothing written: " + where + what), std::string::npos) << r.err;
        EXPECT_EQ(contents(copy()), unchanged);
    }

    // One flipped bit in any byte, named at the byte's line.
    for (std::size_t at = 0; at < dump.size(); ++at) {
        std::string damaged = dump;
        // Flipping the lowest bit often gives another valid character: "4" becomes "5", which only
        // a checksum can catch. A newline becomes 0x0b and joins two lines, and the error must
        // name the first of them.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
        const Result r = run({"load", copy()}, damaged);
        EXPECT_EQ(r.status, 2);
        const std::string where = "line " + std::to_string(line_of(dump, at)) + ": ";
        EXPECT_NE(r.err.find("kestrin: " + copy() + ": dump refused, nothing written: " + where), std::string::npos)
            << r.err;
        EXPECT_EQ(contents(copy()), unchanged);
    }
}

TEST_F(ToolTest, LoadSetsOverAnExistingStoreAndRemovesANewOneThatOverflows) {
    // The store takes the default 1 MiB of fill. The value of 100000 bytes is there for the second
    // half, where it is too much for 65536.
    fill(name(), {{"shared", "from the dump"}, {"new", "also from the dump"}, {"big", std::string(100000, 'b')}});
    const std::string dump = run({"dump", name()}).out;

    fill(copy(), {{"shared", "old"}, {"kept", "old"}}, 1 << 20);
    const Result merged = run({"load", "-v", copy()}, dump);
    EXPECT_EQ(merged.status, 0);
    // "shared" exists in both and is replaced; "new" and "big" are new.
    EXPECT_EQ(merged.err, "kestrin: " + copy() + ": loaded 3 entries (2 new, 1 replaced)\n");
    // Load merges: "kept", which the dump does not mention, is still there.
    EXPECT_EQ(contents(copy()), in_store_order({{"shared", "from the dump"},
                                                {"new", "also from the dump"},
                                                {"big", std::string(100000, 'b')},
                                                {"kept", "old"}}));

    // The copy must be gone for --size to count and for the load to own the store it makes.
    remove_copy();
    const Result overflow = run({"load", "--size", "64K", copy()}, dump);
    EXPECT_EQ(overflow.status, 2);
    EXPECT_EQ(overflow.err, "kestrin: " + copy() +
                                ": the 3 entries do not fit in a new store of 65536 bytes (see --size); the store is "
                                "removed again\n");
    // A store that the failed command created itself is taken away again, so a second try starts
    // clean.
    EXPECT_FALSE(Kestrin::exists(copy()));

    // The same rule for set: the value cannot fit, and the new store does not remain.
    const Result full = run({"set", "--size", "64K", name() + "-copy", "big"}, std::string(100000, 'b'));
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "kestrin: " + copy() +
                            ": a value of 100000 bytes does not fit in a new store of 65536 bytes (see --size)\n");
    EXPECT_FALSE(Kestrin::exists(copy()));
}

TEST_F(ToolTest, LoadIntoAStoreWithoutRoomWritesNothing) {
    fill(name(), {{"a", "from the dump"}, {"big", std::string(100000, 'b')}});
    const std::string dump = run({"dump", name()}).out;
    // The size of 64 KiB leaves no room for the 100000 bytes of "big".
    fill(copy(), {{"a", "old"}, {"kept", "old"}}, 64 * 1024);
    const Entries before = contents(copy());
    const Result r = run({"load", copy()}, dump);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrin: " + copy() + ": the 2 entries do not fit in the store; nothing written\n");
    // "a" would have fitted by itself but keeps its old value: the load is all or nothing. Unlike
    // a store made by the load, this one existed before and is not removed.
    EXPECT_EQ(contents(copy()), before);
}

TEST_F(ToolTest, CountersAndClaims) {
    const std::string s = name();
    const std::string e = "kestrin: " + s + ": ";
    // The count goes 1, then 42 after adding 41, then -8 after adding -50. Adding
    // 9223372036854775807 gives 9223372036854775799, which is 8 below the largest 64-bit value, so
    // 9 more is one too many and is refused. A claim that comes too late ends with status 1, so a
    // script can tell it from an error, which is 2.
    check_steps({
        {"add makes no store unless asked",
         {"add", s, "hits"},
         "",
         1,
         "",
         e + "no store named " + s + " (--create or --size makes one)\n"},
        {"add creates the store and the counter", {"add", "--create", s, "hits"}, "", 0, "1\n", ""},
        {"add N", {"add", s, "hits", "41"}, "", 0, "42\n", ""},
        {"a negative N after --", {"add", s, "--", "hits", "-50"}, "", 0, "-8\n", ""},
        {"the count is text", {"get", s, "hits"}, "", 0, "-8", ""},
        {"N is not a number", {"add", s, "hits", "2x"}, "", 2, "", e + "N must be a decimal integer, not \"2x\"\n"},
        {"a value that is no count", {"set", s, "word", "ten"}, "", 0, "", ""},
        {"add refuses it", {"add", s, "word"}, "", 2, "", e + "the value under \"word\" is not a decimal integer\n"},
        {"up to the largest count", {"add", s, "hits", "9223372036854775807"}, "", 0, "9223372036854775799\n", ""},
        {"overflow refused", {"add", s, "hits", "9"}, "", 2, "", e + "the count under \"hits\" would overflow\n"},
        {"a claim of a new key", {"set", "--if-absent", s, "job", "mine"}, "", 0, "", ""},
        {"a claim of a taken key",
         {"set", "--if-absent", s, "job", "theirs"},
         "",
         1,
         "",
         e + "key \"job\" exists; nothing written\n"},
        {"the first claim stands", {"get", s, "job"}, "", 0, "mine", ""},
    });
}

TEST_F(ToolTest, StoreWithoutLockObjectIsNotReadyAndStaysSo) {
    { bip::managed_shared_memory raw(bip::create_only, name().c_str(), small_size); }
    const std::string s = name();
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"get", s, "k"}, {"ls", s}, {"stat", s}, {"dump", s}}) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrin: " + s + ": the store is not ready (its segment has no lock object yet)\n");
        // Looked at after each command, so that the trace names the one that made the object.
        bip::managed_shared_memory raw(bip::open_only, s.c_str());
        // find returns a pointer and a count of objects; a count of 0 means that there is none
        // under this name.
        EXPECT_EQ(raw.find<Kestrin::SharedLock>("__magic__").second, 0U) << "reads made no lock object";
    }
}

TEST_F(ToolTest, OutputErrorsAndClosedPipes) {
    const std::string s = name();
    Entries many;
    // 2000 values of 200 bytes make 400000 bytes, far more than the 65536 a Linux pipe holds by
    // default. In the pipeline below the tool is therefore still writing when head has left.
    for (int i = 0; i < 2000; ++i)
        many.emplace_back("key" + std::to_string(i), std::string(200, 'v'));
    fill(s, many, 4U << 20);
    // Outputs from a single short value to a whole dump: a lost write has to be noticed even when
    // it is small. The help texts are held to the same rule.
    const std::vector<std::vector<std::string>> writers = {{"get", s, "key7"}, {"ls", s},   {"ls", "-0", "--values", s},
                                                           {"stat", s},        {"dump", s}, {"--help"},
                                                           {"ls", "--help"}};
    for (const auto &args : writers) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const Result full = run(args, "", Stdout::Full);
        EXPECT_EQ(full.status, 2);
        EXPECT_NE(full.err.find("cannot write to standard output: No space left on device\n"), std::string::npos)
            << full.err;

        const Result closed = run(args, "", Stdout::NoReader);
        // The signal itself must end the tool, as it does for other programs in a pipeline; a
        // caught error would give an exit code instead.
        EXPECT_EQ(closed.status, 128 + SIGPIPE);
        EXPECT_EQ(closed.err, "") << "a closed pipe ends the tool quietly";
    }

    // As a shell pipeline: the tool's status goes to standard error.
    const Result pipeline =
        run_shell("{ \"$0\" ls --values \"$1\"; echo \"status $?\" >&2; } | head -1", {KESTRIN_TOOL, s});
    // "key0" comes first: the shortest keys have four characters and "0" is the lowest digit.
    EXPECT_EQ(pipeline.out, "key0\t" + std::string(200, 'v') + "\n");
    // The status is read inside the braces, because after the pipeline $? would be that of head.
    EXPECT_EQ(pipeline.err, "status " + std::to_string(128 + SIGPIPE) + "\n");
}

TEST_F(ToolTest, SignalsStopAToolThatWaitsAndLeaveTheLockWorking) {
    fill(name(), {{"k", "v"}});
    const std::vector<std::vector<std::string>> commands = {
        {"get", name(), "k"}, {"set", name(), "k", "w"}, {"ls", name()}};
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        // A process killed while parked in the lock's condition variables
        // would leave the holder's unlock hanging; the tool never parks there.
        const auto holder = raw_lock_holder(name());
        // Started while the other process holds the lock, so it cannot finish by itself.
        ToolRun tool(args);
        // Tells from outside that the tool has come as far as opening the store: the segment then
        // appears among its mappings. Killing it earlier would prove nothing about the lock. The
        // file is opened anew on each try to get the current state.
        const auto maps_store = [&] {
            std::ifstream maps("/proc/" + std::to_string(tool.pid()) + "/maps");
            for (std::string line; std::getline(maps, line);)
                if (line.find("/dev/shm/" + name()) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(eventually(maps_store)) << "the tool opened the store and waits for the lock";
        ::kill(tool.pid(), SIGTERM);
        const Result r = tool.finish();
        EXPECT_EQ(r.status, 128 + SIGTERM) << "SIGTERM ends a waiting tool at once";
        // The holder is released only after the tool's death, since its unlock is the step that a
        // badly killed waiter could block.
        holder->tell("unlock");
        EXPECT_EQ(holder->wait(), 0) << "the lock could not be released";
        const Result after = run({"set", name(), "after", "x"});
        EXPECT_EQ(after.status, 0) << "the lock is free: " << after.err;
    }
}

TEST_F(ToolTest, HelpAndVersion) {
    const std::string s = name();
    // Help is recognised before the operands, after them and without any. Just the first line of
    // each text is fixed here.
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--help"}, "Usage: kestrin COMMAND [OPTIONS] STORE [ARGUMENTS]"},
        {{"-h"}, "Usage: kestrin COMMAND [OPTIONS] STORE [ARGUMENTS]"},
        {{"set", "--help"}, "Usage: kestrin set [--create] [--size SIZE] [--verbose] [--if-absent] STORE KEY [VALUE]"},
        {{"add", "--help"}, "Usage: kestrin add [--create] [--size SIZE] STORE KEY [N]"},
        {{"get", s, "k", "-h"}, "Usage: kestrin get STORE KEY"},
        {{"rm", "--help", s}, "Usage: kestrin rm STORE KEY"},
        {{"ls", "--help"}, "Usage: kestrin ls [--values] [--null] STORE [PATTERN]"},
        {{"stat", "--help"}, "Usage: kestrin stat STORE"},
        {{"dump", "--help"}, "Usage: kestrin dump [--unlocked] STORE"},
        {{"check", "--help"}, "Usage: kestrin check STORE"},
        {{"release", "--help"}, "Usage: kestrin release STORE"},
        {{"load", "--help"}, "Usage: kestrin load [--create] [--size SIZE] [--verbose] STORE"},
        {{"remove", "--help", s}, "Usage: kestrin remove STORE"},
        {{"watch", "--help"}, "Usage: kestrin watch [--values] [--count N] STORE [PATTERN]"},
        {{"wait", "--help"}, "Usage: kestrin wait [--until STATE] STORE KEY"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        // If there is no newline, the whole output is compared.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(nothing_named(s));
    }
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match covers the whole output, so nothing may stand before the name or after the
    // newline.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kestrin [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;

    // "--" ends the options: a key may look like one.
    ASSERT_EQ(run({"set", "--create", s, "--", "--help", "not help"}).status, 0);
    EXPECT_EQ(run({"get", s, "--", "--help"}).out, "not help");

    // A key may be named like a command.
    ASSERT_EQ(run({"set", s, "remove", "not a command"}).status, 0);
    EXPECT_EQ(run({"get", s, "remove"}).out, "not a command");
}

// A writer killed while it changed the store: every wait is bounded, check
// names it, the unlocked dump gets every entry out, and either release or
// remove and load make the store work again with nothing lost.
TEST_F(ToolTest, AWriterKilledMidChangeIsSeenAndTheDataGetsOut) {
    KESTRIN_NEEDS_ROBUST_MUTEXES();
    fill(name(), {{"a", "1"}, {"b", std::string(3000, 'x')}, {"c", "3"}});
    kill_a_writer_mid_change(name());

    // The dead writer still holds the lock, so the timeout is the only thing that ends this read.
    const Result get = run({"get", "--timeout", "0.5", name(), "a"});
    EXPECT_EQ(get.status, 2);
    EXPECT_NE(get.err.find("timed out"), std::string::npos) << get.err;

    const Result check = run({"check", "--timeout", "0.5", name()});
    // Status 3 tells a stuck store from a failed command, which gives 2.
    EXPECT_EQ(check.status, 3) << check.err;
    EXPECT_NE(check.out.find("shared stuck\nexclusive stuck\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("writing since"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(" dead"), std::string::npos) << check.out;

    // Taken while the store is still stuck. Its text is needed later, once the store itself has
    // been removed.
    const Result dump = run({"dump", "--unlocked", name()});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The order of the two ways matters. The first round gets rid of the store with the dead
    // writer and loads a healthy one; the second needs that healthy store to kill another writer
    // in, so that release has exactly one hold to free.
    for (const auto &gone : {"remove", "release"}) {
        SCOPED_TRACE(gone);
        if (std::string(gone) == "remove") {
            ASSERT_EQ(run({"remove", name()}).status, 0);
            ASSERT_EQ(run({"load", "--create", name()}, dump.out).status, 0);
        } else {
            kill_a_writer_mid_change(name());
            const Result release = run({"release", name()});
            EXPECT_EQ(release.status, 0) << release.err;
            EXPECT_EQ(release.out, "released 1 hold\n");
        }
        // With both ways done, the store must be free again, still hold its entries and take a new
        // one.
        EXPECT_EQ(run({"check", "--timeout", "2", name()}).status, 0);
        EXPECT_EQ(run({"get", name(), "b"}).out, std::string(3000, 'x'));
        EXPECT_EQ(run({"get", name(), "c"}).out, "3");
        EXPECT_EQ(run({"set", name(), "d", "4"}).status, 0);
    }
}

// What cannot be opened can still be removed by name.
TEST_F(ToolTest, AnUnformattedSegmentIsReportedAndRemovable) {
    const std::string object = "/dev/shm/" + name();
    // An empty file and one of 1 MiB. truncate extends the file with zero bytes, so the second has
    // a plausible size but nothing in it.
    for (const off_t length : {off_t{0}, off_t{1} << 20}) {
        SCOPED_TRACE(length);
        { std::ofstream blank(object); }
        ASSERT_EQ(::truncate(object.c_str(), length), 0);
        const Result get = run({"get", name(), "k"});
        EXPECT_EQ(get.status, 2);
        EXPECT_NE(get.err.find("not formatted"), std::string::npos) << get.err;
        EXPECT_EQ(run({"remove", name()}).status, 0);
        EXPECT_FALSE(Kestrin::exists(name()));
    }
}

TEST_F(ToolTest, ListNamesTheStoresOfTheHostWithSizesAndEntries) {
    fill(name(), {{"a", "1"}, {"b", "2"}}, 64 * 1024);
    fill(copy(), Entries{}, 1 << 20);
    // Objects that are no stores: a segment without a lock object, with a
    // semaphore beside it, and a bare shared-memory object.
    const std::string unready = name() + "-unready";
    const std::string bare = name() + "-bare";
    // Removes the extra objects when the test returns, also through a failed ASSERT. The fixture
    // does not know their names.
    struct Unlink {
        std::vector<std::string> names;
        ~Unlink() {
            for (const auto &n : names) {
                bip::shared_memory_object::remove(n.c_str());
                ::sem_unlink(("/" + n).c_str());
            }
        }
    } unlink{std::vector<std::string>{unready, bare}};
    { bip::managed_shared_memory raw(bip::create_only, unready.c_str(), small_size); }
    sem_t *sem = ::sem_open(("/" + unready).c_str(), O_CREAT, 0644, 1);
    ASSERT_NE(sem, SEM_FAILED);
    ::sem_close(sem);
    { bip::shared_memory_object plain(bip::create_only, bare.c_str(), bip::read_write); }

    // The host may hold stores that are not this test's, so only lines starting with the given
    // prefix are kept. The unready and the bare object also start with name(); if they were
    // listed, the comparisons below would fail.
    const auto lines_of = [](const std::string &out, const std::string &prefix) {
        std::vector<std::string> found;
        for (const auto &line : split(out, '\n'))
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    };
    // A longer bound than usual: the command goes through the stores of the whole host and may
    // wait for the lock of more than one.
    const auto listed = ToolRun({"list", "--timeout", "1"}).finish(scaled(milliseconds(30000)));
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Name, size and number of entries, separated by tabs: 64 * 1024 is 65536 and 1 << 20 is
    // 1048576.
    EXPECT_EQ(lines_of(listed.out, name()), (std::vector<std::string>{name() + "\t65536\t2", copy() + "\t1048576\t0"}));
    const auto names = ToolRun({"list", "--names", "-t", "1"}).finish(scaled(milliseconds(30000)));
    EXPECT_EQ(lines_of(names.out, name()), (std::vector<std::string>{name(), copy()}));
    EXPECT_TRUE(Kestrin::exists(unready)) << "listing changes nothing";

    // A store whose lock another process holds is listed without its count.
    const auto holder = raw_lock_holder(name());
    const auto blocked = ToolRun({"list", "-t", "1"}).finish(scaled(milliseconds(30000)));
    holder->tell("unlock");
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(blocked.status, 0) << blocked.err;
    // The held store shows "?" for its count, and the copy after it is still counted: one blocked
    // store does not stop the listing or make it fail.
    EXPECT_EQ(lines_of(blocked.out, name()),
              (std::vector<std::string>{name() + "\t65536\t?", copy() + "\t1048576\t0"}));
}

// A dump may say any size; the tool's floor holds for it as for --size, and
// a refused load leaves nothing behind.
TEST_F(ToolTest, ADumpsSizeBelowTheFloorIsRefusedAndLeavesNothing) {
    // 300 bytes is below the floor of 4096, while the dump is correct in all else.
    const std::string tiny = make_dump({"store size=300 entries=1", entry_line("k", "v")});
    const Result refused = run({"load", "--create", name()}, tiny);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("below the smallest store"), std::string::npos) << refused.err;
    EXPECT_TRUE(nothing_named(name()));
    // The same dump loads once --size replaces its size, so the size was the only thing wrong with
    // it.
    EXPECT_EQ(run({"load", "--size", "64K", name()}, tiny).status, 0);
    EXPECT_EQ(run({"get", name(), "k"}).out, "v");
}

// stat and check name the holders the store's record knows of.
TEST_F(ToolTest, StatAndCheckNameTheHolders) {
    fill(name(), {{"k", "v"}});
    // Holds the shared lock from inside the callback of ls. The walk cannot end, nor the lock be
    // released, until the test sends its word. There is one entry, so the callback runs once.
    ChildProcess reader([&](ChildProcess &self) {
        Kestrin mine(name(), 1 << 20, ReadOnly);
        mine.ls([&](std::string, std::string) {
            self.tell("walking");
            self.await();
        });
        return 0;
    });
    // From here on the lock is surely held; asking earlier could find no holder.
    ASSERT_EQ(reader.hear(prompt()), "walking");
    // The child walks in its main thread, whose thread id on Linux equals the process id.
    const std::string line =
        "holder pid " + std::to_string(reader.pid()) + " tid " + std::to_string(reader.pid()) + " shared since ";
    const Result stat = run({"stat", name()});
    // stat works beside the reader, as shared holders do not exclude each other.
    EXPECT_EQ(stat.status, 0);
    EXPECT_NE(stat.out.find(line), std::string::npos) << stat.out;
    const Result check = run({"check", "--timeout", "0.3", name()});
    EXPECT_EQ(check.status, 3) << "a reader keeps writers out";
    // Readers can still enter, so only the exclusive side is stuck, and the holder's line follows
    // directly.
    EXPECT_NE(check.out.find("shared free\nexclusive stuck\n" + line), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(" alive\n"), std::string::npos) << check.out;
    reader.tell("go");
    EXPECT_EQ(reader.wait(), 0);
}

// The unlocked dump of a segment whose index is garbage ends in an error,
// never in a crash of the tool or a hang.
TEST_F(ToolTest, TheUnlockedDumpOfADamagedSegmentReportsDamage) {
    Entries entries;
    for (int i = 0; i < 50; ++i)
        entries.push_back({"key-" + std::to_string(i), std::string(100, 'v')});
    fill(name(), entries, 64 * 1024);
    {
        // Overwrite the segment past its first page, where the index and the
        // entries live, with bytes that make every offset point anywhere.
        const int fd = ::shm_open(("/" + name()).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        // 48 KiB written from offset 4096 end at 53248, inside the segment of 65536 bytes, so the
        // size of the object does not change.
        const std::string garbage(48 * 1024, '\x5a');
        EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 4096), static_cast<ssize_t>(garbage.size()));
        ::close(fd);
    }
    const Result dump = run({"dump", "--unlocked", name()});
    EXPECT_EQ(dump.status, 2) << dump.err;
    EXPECT_EQ(dump.out, "") << "nothing half-written";
    // Either message will do, because it depends on the garbage whether a check notices it first
    // or an access to memory fails.
    EXPECT_TRUE(dump.err.find("damaged") != std::string::npos || dump.err.find("faulted") != std::string::npos)
        << dump.err;
    // Removal goes by name and does not need a sound index.
    EXPECT_EQ(run({"remove", name()}).status, 0);
}

// ---- watch and wait ----

namespace {

// True once a waiter sleeps on the store's change count (`key` empty) or
// on the count of `key`'s bucket, as seen through a mapping of our own.
bool slept_on(const std::string &store, const std::string &key = {}) {
    // Mapped anew for each call and unmapped on return, so the test keeps no hold on the store
    // between polls.
    Segment raw(bip::open_only, store.c_str());
    const auto *record = raw.find<kestrin_detail::HolderRecord>(bip::unique_instance).first;
    // An empty `key` selects the store's own count, so the empty key's bucket cannot be asked for.
    // Keys share buckets, so a sleeper on another key of the same bucket would count too.
    const auto &word = key.empty() ? record->changes
                                   : record->bucket_changes[kestrin_detail::bucket_of(kestrin_detail::key_hash(key))];
    return (word.load() & kestrin_detail::sleeper_bit) != 0;
}

} // namespace

TEST_F(ToolTest, WatchPrintsEachChangeToTheMatchingKeys) {
    fill(name(), {{"job/1", "a"}, {"other", "x"}});
    // The count of 4 makes the tool end by itself after the fourth change it prints, so finish
    // needs no signal.
    ToolRun watch({"watch", "--values", "--count", "4", name(), "job/.*"});
    Kestrin store(name(), small_size, ReadWrite);
    // One write at a time, each after the watcher is asleep again, so that
    // none comes together with the next. "other" is not matched and "job/1"
    // gets the value it had: neither shows.
    const std::vector<std::pair<std::string, std::optional<std::string>>> writes = {
        {"job/2", "b"}, {"other", "y"}, {"job/1", "a"}, {"job/1", "c\td"}, {"job/2", std::nullopt}, {"job/\t", "e"},
    };
    for (const auto &[key, value] : writes) {
        // Before the first write this also makes sure that the watcher has started.
        ASSERT_TRUE(eventually([&] { return slept_on(name()); }));
        if (value)
            store.set(key, *value);
        else
            store.rm(key);
    }
    const Result r = watch.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // Six writes give four lines, without "other" and the unchanged "job/1". Tabs in the data are
    // escaped, so raw tabs separate the columns, and a removal has no value column.
    EXPECT_EQ(r.out, "set\tjob/2\tb\nset\tjob/1\tc\\td\nrm\tjob/2\nset\tjob/\\t\te\n");
}

TEST_F(ToolTest, WaitExitsZeroOnAChangeAndOneOnATimeout) {
    // The first three cases wait for any change, the others for a state. In the fifth the key is
    // written but stays present, so waiting for its absence still times out.
    const struct {
        std::vector<std::string> options;
        std::function<void(Kestrin &)> write; // none: nothing is written
        int status;
    } cases[] = {
        {{}, [](Kestrin &s) { s.set("k", "new"); }, 0},
        {{}, [](Kestrin &s) { s.rm("k"); }, 0},
        {{"--timeout", "0.2"}, nullptr, 1},
        {{"--until", "present"}, [](Kestrin &s) { s.set("k", "1"); }, 0},
        {{"--until", "absent", "--timeout", "0.2"}, [](Kestrin &s) { s.set("k", "again"); }, 1},
        {{"--until", "absent"}, [](Kestrin &s) { s.rm("k"); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + (c.write ? " with a write" : ""));
        Kestrin store(name(), small_size, ReadWrite);
        store.rm("k");
        // Gives the key a value where the case needs one to change or remove; in the others it
        // starts absent. Options come in pairs here, so if there are any there is a second one to
        // look at.
        if (c.options.empty() || c.options[1] == "absent")
            store.set("k", "old");
        std::vector<std::string> args = {"wait", name(), "k"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun wait(args);
        if (c.write) {
            // The write must come after the tool is asleep, or the tool could take the new state
            // for the starting one. A short timeout may run out before the sleep is seen, so an
            // ended tool also stops this wait.
            ASSERT_TRUE(eventually([&] { return slept_on(name(), "k") || !wait.running(); }));
            c.write(store);
        }
        const Result r = wait.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // An absent store gives status 1 without waiting, and an unknown state is a usage error with
    // status 2.
    EXPECT_EQ(run({"wait", name() + "-absent", "k"}).status, 1);
    EXPECT_EQ(run({"wait", name(), "k", "--until", "here"}).status, 2);
}
