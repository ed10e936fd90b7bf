// The one-line form of a key or value in `kestrin ls` and in diagnostics.
#ifndef KESTRIN_TOOL_ESCAPE_HPP
#define KESTRIN_TOOL_ESCAPE_HPP

#include <string>
#include <string_view>

namespace kestrin_tool {

// Printable ASCII (0x20 to 0x7E) stays as it is, except the backslash;
// newline becomes \n, tab \t, backslash \\ and every other byte \xHH (two
// lowercase hex digits). The result is ASCII without control characters, and
// distinct inputs give distinct results.
std::string escape(std::string_view bytes);

} // namespace kestrin_tool

#endif
