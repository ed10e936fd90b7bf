/*
 * Holds back ending signals by blocking them in the calling thread, and ends the process by
 * SIGPIPE when asked.
 */
#include "signals.hpp"

#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

namespace kestrin_tool {

DeferSignals::DeferSignals() {
    sigset_t deferred;
    sigemptyset(&deferred);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&deferred, s);
    pthread_sigmask(SIG_BLOCK, &deferred, &previous_);
}

DeferSignals::~DeferSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void die_of_sigpipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // If SIGPIPE were blocked, raise would only leave it pending and the run would go on to _exit.
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    std::raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

} // namespace kestrin_tool
