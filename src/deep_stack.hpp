// A stack of its own for work whose recursion depth grows with its input.
#ifndef KESTRIN_DEEP_STACK_HPP
#define KESTRIN_DEEP_STACK_HPP

#include <functional>

namespace kestrin_detail {

// Runs `work` on the calling thread, but on a separate stack deep enough for
// a depth-first regular-expression match over the longest key (the memory is
// reserved, and only what the recursion touches is used). Runs it on the
// caller's stack when no such stack can be mapped. Whatever `work` throws is
// rethrown here.
void on_deep_stack(const std::function<void()> &work);

// The lowest usable address of the deep stack while work runs on it on this
// thread; null otherwise.
const char *deep_stack_floor();

} // namespace kestrin_detail

#endif
