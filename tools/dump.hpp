// The dump format of `kestrin dump` and `kestrin load` (described in
// tools/README.md): versioned ASCII lines, base64 keys and values, decimal
// numbers and a CRC-32 on every line and over the whole dump.
#ifndef KESTRIN_TOOL_DUMP_HPP
#define KESTRIN_TOOL_DUMP_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin_tool {

// What a store can hold as a key: at most this many bytes, and never the
// name of the store's lock object.
constexpr std::size_t max_key_length = 65535;
constexpr std::string_view lock_name = "__magic__";

struct DumpEntry {
    std::string key;
    std::string value;
};

struct Dump {
    unsigned int size = 0; // the store's size in bytes
    std::vector<DumpEntry> entries;
};

// A dump that cannot be read: what() says what is wrong, line() where.
class DumpError : public std::runtime_error {
  public:
    DumpError(std::size_t line, const std::string &what);
    std::size_t line() const noexcept { return line_; }

  private:
    std::size_t line_;
};

// Passes the text of `dump` to `sink` in pieces, one or more lines at a time.
void write_dump(const Dump &dump, const std::function<void(std::string_view)> &sink);

// Parses and checks a whole dump; throws DumpError at the first fault. A
// returned dump has only keys that a store can hold (no NUL, at most 65535
// bytes, not "__magic__"), each once.
Dump read_dump(std::string_view text);

// The CRC-32 of zlib and PNG (reflected polynomial 0xEDB88320), continued
// from `crc` (0 to start).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// RFC 4648 base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

} // namespace kestrin_tool

#endif
