/*
 * Forks a child that runs the given work and hands its pid and the read end of a pipe to the
 * parent.
 */
#include "child.hpp"

#include "output.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrin_tool {

Child start_child(const std::function<void(int to_parent)> &work) {
    int fds[2];
    if (::pipe(fds) != 0)
        fail(2, std::string("pipe failed: ") + std::strerror(errno));
    // Pending stdio output is flushed before the fork; the child would otherwise inherit a copy
    // and could write it a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail(2, std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        work(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    return Child{pid, fds[0]};
}

} // namespace kestrin_tool
