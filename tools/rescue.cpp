/*
 * Recovers a dump by walking the store in a child while the parent listens on a pipe. The child
 * builds the complete text before sending any of it; the parent collects it and prints only after
 * the child has exited with status 0, so a partial dump is not passed on as if it were whole.
 * Separately, a lock holder's record is turned into a line of text.
 */
#include "rescue.hpp"

#include "child.hpp"
#include "dump.hpp"
#include "output.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin_tool {

namespace {

// How long the child may go without handing over a byte.
constexpr int quiet_limit_ms = 60 * 1000;

[[noreturn]] void walk_in_child(int out_fd) {
    int code = 0;
    try {
        Dump dump;
        const std::size_t size =
            Kestrin::walk_unlocked(store_name, [&](const std::string &key, const std::string &value) {
                dump.entries.push_back({key, value});
            });
        // A size too large for an unsigned int is capped at UINT_MAX instead of wrapping round to
        // a small number.
        dump.size = size <= UINT_MAX ? static_cast<unsigned int>(size) : UINT_MAX;
        std::string text;
        write_dump(dump, [&](std::string_view part) { text.append(part); });
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out_fd, text.data() + done, text.size() - done);
            if (n <= 0)
                ::_exit(2);
            done += static_cast<std::size_t>(n);
        }
    } catch (const std::exception &e) {
        diagnose(e.what());
        code = 2;
    }
    ::_exit(code);
}

} // namespace

int dump_unlocked() {
    if (!Kestrin::exists(store_name))
        fail(1, "no store named " + store_name);
    const Child started = start_child(walk_in_child);
    const pid_t child = started.pid;
    const int from_child = started.from_child;
    std::string text;
    bool stalled = false;
    for (;;) {
        pollfd ready{from_child, POLLIN, 0};
        // The limit starts anew at each poll, so it bounds silence and not the total time. As the
        // child sends nothing until its walk is done, the walk itself has to finish within it.
        const int n = ::poll(&ready, 1, quiet_limit_ms);
        if (n == 0) {
            stalled = true;
            break;
        }
        if (n < 0 && errno == EINTR)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(from_child, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(from_child);
    // A child caught in a loop would not exit by itself, so it is killed before waitpid, which
    // would otherwise block for good.
    if (stalled)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Tested before WIFSIGNALED, since the SIGKILL sent above would otherwise be reported as a
    // fault of the walk.
    if (stalled)
        fail(2, "the unlocked walk made no progress for 60 s (a loop in a damaged index?); nothing written");
    if (WIFSIGNALED(status))
        fail(2, std::string("the unlocked walk faulted (") + ::strsignal(WTERMSIG(status)) +
                    "): the segment is damaged; nothing written");
    if (WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    out.put(text);
    return 0;
}

std::string describe_holder(const KestrinHolder &holder) {
    static const char *const modes[] = {"shared", "exclusive", "writing", "unknown"};
    std::string since = "?";
    const std::time_t when = static_cast<std::time_t>(holder.since);
    std::tm local{};
    char text[64];
    // The question mark stays when the time cannot be converted or formatted.
    if (::localtime_r(&when, &local) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0)
        since = text;
    return "holder pid " + std::to_string(holder.pid) + " tid " + std::to_string(holder.tid) + " " +
           modes[holder.mode] + " since " + since + (holder.alive ? " alive" : " dead");
}

} // namespace kestrin_tool
