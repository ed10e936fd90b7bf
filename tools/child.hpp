// Work done in a child process, for what may fault or hang on a damaged
// store: the tool itself then only reads a pipe, with a bound.
#ifndef KESTRIN_TOOL_CHILD_HPP
#define KESTRIN_TOOL_CHILD_HPP

#include <functional>
#include <sys/types.h>

namespace kestrin_tool {

struct Child {
    pid_t pid;
    int from_child; // the read end of the pipe the child writes to
};

// Starts `work` in a child process that dies with the tool; `work` is given
// the write end of the pipe and ends the child itself (it must not return).
// Fails with status 2 when no pipe or process can be had.
Child start_child(const std::function<void(int to_parent)> &work);

} // namespace kestrin_tool

#endif
