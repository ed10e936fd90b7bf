/*
 * Rewrites a byte string, one byte at a time, as printable ASCII that fits on one line.
 */
#include "escape.hpp"

namespace kestrin_tool {

std::string escape(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Unsigned, so that a byte such as 0xFF counts as 255 in the range test and the shift,
        // giving \xff.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte >= 0x20 && byte <= 0x7E) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

} // namespace kestrin_tool
