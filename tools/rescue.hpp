// Getting the data out of a store whose lock is stuck, and telling who holds
// the lock.
#ifndef KESTRIN_TOOL_RESCUE_HPP
#define KESTRIN_TOOL_RESCUE_HPP

#include <kestrin.hpp>

#include <string>

namespace kestrin_tool {

// Writes a dump of the store of this run read without the store lock. The
// walk runs in a child process that hands the dump over a pipe: a walk that
// faults, fails its checks or stops making progress writes nothing and
// fails with status 2.
int dump_unlocked();

// One line about a holder of the store lock.
std::string describe_holder(const KestrinHolder &holder);

} // namespace kestrin_tool

#endif
