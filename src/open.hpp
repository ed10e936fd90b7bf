// Opening or creating a store's segment and semaphore.
#ifndef KESTRIN_OPEN_HPP
#define KESTRIN_OPEN_HPP

#include "kestrin.hpp"

#include <functional>
#include <string>

namespace kestrin_detail {

// The system name of the store `store`: "/" and the name without its leading
// slashes, as the system itself reads it. Throws std::invalid_argument for a
// name with a NUL byte.
std::string object_name(const std::string &store);

// Opens the store's segment, or creates it (reserved, formatted and, for a
// read-write handle, holding its lock object) when absent; `created` tells
// which.
Segment open_segment(const std::string &store, unsigned int size, const KestrinOptions &options, bool read_write,
                     bool &created);

// Opens the store's semaphore, creating it when absent; true when created.
bool open_semaphore(const std::string &store, const KestrinOptions &options);

// Runs `work` holding the segment's index mutex, which is tried, not waited
// for: a process killed in the middle of a change to the index holds it for
// good. Throws interprocess_exception (lock_error) when it has been taken
// for 5 seconds.
void under_index(Segment &segment, const std::string &store, const std::function<void()> &work);

// Unlinks what a failed constructor created.
void unlink_objects(const std::string &store, bool segment, bool semaphore);

} // namespace kestrin_detail

#endif
