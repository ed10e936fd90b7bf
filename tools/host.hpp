// The stores of this host, for kestrin list.
#ifndef KESTRIN_TOOL_HOST_HPP
#define KESTRIN_TOOL_HOST_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrin_tool {

struct HostStore {
    std::string name;
    std::size_t size = 0;
    std::optional<std::size_t> entries; // none when the store did not answer in time
};

// The stores in /dev/shm, in name order: the objects with a semaphore beside
// them and a Kestrin lock object. Each is opened in a child process, so that
// a segment whose internal locks a dead process holds, or that is damaged,
// costs a bound (the run's timeout and a few seconds) and a diagnostic, and
// never hangs or ends the listing.
std::vector<HostStore> host_stores();

} // namespace kestrin_tool

#endif
