#include "host.hpp"

#include "child.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace kestrin_tool {

namespace {

namespace fs = std::filesystem;

// What a child reports, in its exit status.
enum Answer { Listed = 0, NotAStore = 3, TimedOut = 4, Failed = 5 };

// The names in /dev/shm with a semaphore beside them, in name order.
std::vector<std::string> candidates() {
    const fs::path shm = "/dev/shm";
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(shm, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        // A leading dot marks the library's stores still being made.
        if (name.rfind("sem.", 0) == 0 || name.front() == '.' || !it->is_regular_file(error))
            continue;
        if (fs::exists(shm / ("sem." + name), error))
            names.push_back(name);
    }
    if (error)
        fail(2, "cannot list /dev/shm: " + error.message());
    std::sort(names.begin(), names.end());
    return names;
}

// Opens `name` and writes "SIZE ENTRIES" to `fd`, or the reason it could not.
[[noreturn]] void answer(const std::string &name, int fd) {
    Answer code = Listed;
    std::string text;
    try {
        const KestrinStats stats = open_named(name)->stat();
        text = std::to_string(stats.size) + " " + std::to_string(stats.entries);
    } catch (const KestrinAccessError &) {
        code = NotAStore; // no lock object: not a store, or one still being made
    } catch (const KestrinTimeout &) {
        code = TimedOut;
    } catch (const std::exception &e) {
        code = Failed;
        text = e.what();
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? code : Failed);
}

// One child at work on one candidate.
struct Asked {
    std::string name;
    pid_t pid = -1;
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string text;
    bool answered = false;
    int status = 0;
};

Asked ask(const std::string &name, std::chrono::milliseconds bound) {
    const Child child = start_child([&](int to_parent) { answer(name, to_parent); });
    Asked asked;
    asked.name = name;
    asked.pid = child.pid;
    asked.fd = child.from_child;
    asked.deadline =
        bound.count() > 0 ? std::chrono::steady_clock::now() + bound : std::chrono::steady_clock::time_point::max();
    return asked;
}

// Collects what the children write until each has ended or run out of time
// (and been killed).
void collect(std::vector<Asked> &children) {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Asked *> owners;
        auto first_deadline = std::chrono::steady_clock::time_point::max();
        for (auto &child : children)
            if (child.fd >= 0) {
                fds.push_back(pollfd{child.fd, POLLIN, 0});
                owners.push_back(&child);
                first_deadline = std::min(first_deadline, child.deadline);
            }
        if (fds.empty())
            return;
        const auto now = std::chrono::steady_clock::now();
        int wait_ms = 60000;
        if (first_deadline != std::chrono::steady_clock::time_point::max())
            wait_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(first_deadline - now).count() + 1, 0, 60000));
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR)
            fail(2, std::string("poll failed: ") + std::strerror(errno));
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Asked &child = *owners[i];
            bool ended = false;
            if (fds[i].revents != 0) {
                char buffer[512];
                const ssize_t got = ::read(child.fd, buffer, sizeof buffer);
                if (got > 0)
                    child.text.append(buffer, static_cast<std::size_t>(got));
                ended = got == 0 || (got < 0 && errno != EINTR);
                child.answered = ended;
            }
            if (!ended && std::chrono::steady_clock::now() >= child.deadline) {
                ::kill(child.pid, SIGKILL);
                ended = true;
            }
            if (ended) {
                ::close(child.fd);
                child.fd = -1;
                ::waitpid(child.pid, &child.status, 0);
            }
        }
    }
}

} // namespace

std::vector<HostStore> host_stores() {
    // Past the library's own bound, only an internal lock of the segment held
    // by a dead process, or a damaged segment, keeps a child waiting.
    const auto timeout = run_timeout();
    const auto bound = timeout.count() > 0 ? timeout + std::chrono::seconds(5) : timeout;
    // A few children at a time, so that stuck segments cost one bound, not
    // one each.
    constexpr std::size_t at_once = 16;
    const auto names = candidates();
    std::vector<HostStore> stores;
    for (std::size_t first = 0; first < names.size(); first += at_once) {
        std::vector<Asked> children;
        for (std::size_t i = first; i < names.size() && i < first + at_once; ++i)
            children.push_back(ask(names[i], bound));
        collect(children);
        for (const auto &child : children) {
            std::error_code error;
            HostStore store{child.name, static_cast<std::size_t>(fs::file_size("/dev/shm/" + child.name, error)), {}};
            const int code = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
            if (!child.answered) {
                diagnose(escape(child.name) + ": no answer within " + std::to_string(bound.count() / 1000) +
                         " s (an internal lock of the segment held by a dead process?)");
            } else if (code == Listed) {
                unsigned long long size = 0;
                unsigned long long entries = 0;
                if (std::sscanf(child.text.c_str(), "%llu %llu", &size, &entries) != 2)
                    continue;
                store.size = static_cast<std::size_t>(size);
                store.entries = static_cast<std::size_t>(entries);
            } else if (code == NotAStore) {
                continue;
            } else if (code != TimedOut) {
                diagnose(escape(child.name) + ": not listed: " +
                         (code == Failed ? child.text
                                         : std::string("the child ended by ") + ::strsignal(WTERMSIG(child.status))));
                continue;
            }
            stores.push_back(store);
        }
    }
    return stores;
}

} // namespace kestrin_tool
