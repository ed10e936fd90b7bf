// Checks of the command line's words, made before any store is touched.
#ifndef KESTRIN_TOOL_ARGUMENTS_HPP
#define KESTRIN_TOOL_ARGUMENTS_HPP

#include <string>

namespace kestrin_tool {

// The smallest store the tool makes.
constexpr unsigned int min_size = 4096;

// A size in bytes: digits with an optional K, M or G (powers of 1024), from
// min_size to UINT_MAX. Fails with status 2 otherwise.
unsigned int parse_size(const std::string &text);

// Fails with status 2 for a key that set or rm would refuse.
void check_key(const std::string &key);

// Fails with status 2 for a pattern that the library would refuse, so that a
// bad pattern is a usage error whether the store exists or not.
void check_pattern(const std::string &pattern);

} // namespace kestrin_tool

#endif
