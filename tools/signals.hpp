// How the tool treats signals while it uses a store, and on a closed pipe.
#ifndef KESTRIN_TOOL_SIGNALS_HPP
#define KESTRIN_TOOL_SIGNALS_HPP

#include <csignal>

namespace kestrin_tool {

// A process that dies while it changes a store (or while a constructor holds
// the segment's index mutex) leaves the store stuck until an operator steps
// in. So while one of these lives, the signals that end a process by default
// wait, and take effect when it is destroyed. (SIGKILL cannot wait.)
class DeferSignals {
  public:
    DeferSignals();
    ~DeferSignals();
    DeferSignals(const DeferSignals &) = delete;
    DeferSignals &operator=(const DeferSignals &) = delete;
    DeferSignals(DeferSignals &&) = delete;
    DeferSignals &operator=(DeferSignals &&) = delete;

  private:
    sigset_t previous_{};
};

// Ends the run as a closed pipe ends cat: by SIGPIPE, without a message.
[[noreturn]] void die_of_sigpipe();

} // namespace kestrin_tool

#endif
