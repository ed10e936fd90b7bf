// Feeds the dump parser of the kestrin tool. The input is taken as a dump
// whose checksums are made right again, so that mutations reach the parser's
// other checks; whatever it accepts must write back byte for byte. The input
// also builds a dump that must read back as written. The checksums are
// recomputed with zlib, which checks the tool's own CRC-32 as well.
#include "dump.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "kestrin-fuzz-dump: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

std::uint32_t zlib_crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// `text` with the checksum of every line that ends in " crc=XXXXXXXX" (after
// the first line) recomputed: over the line's body, or for an "end" line over
// all the text before it.
std::string with_checksums(std::string_view text) {
    constexpr std::size_t suffix = 13; // " crc=" and eight hex digits
    std::string out;
    std::size_t pos = 0;
    for (std::size_t line = 0; pos < text.size(); ++line) {
        const std::size_t end = text.find('\n', pos);
        std::string current(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (line > 0 && current.size() >= suffix && current.compare(current.size() - suffix, 5, " crc=") == 0) {
            const std::string_view body(current.data(), current.size() - suffix);
            current.replace(current.size() - 8, 8, hex8(body == "end" ? zlib_crc(out) : zlib_crc(body)));
        }
        out += current;
        if (end == std::string_view::npos)
            break;
        out += '\n';
        pos = end + 1;
    }
    return out;
}

std::string written(const kestrin_tool::Dump &dump) {
    std::string text;
    kestrin_tool::write_dump(dump, [&](std::string_view piece) { text += piece; });
    return text;
}

void parse_and_write_back(std::string_view input) {
    const std::string text = with_checksums(input);
    kestrin_tool::Dump dump;
    try {
        dump = kestrin_tool::read_dump(text);
    } catch (const kestrin_tool::DumpError &e) {
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        check(e.line() >= 1 && e.line() <= lines + 1, "a dump error names a line the text does not have");
        return;
    }
    std::set<std::string> keys;
    for (const auto &entry : dump.entries) {
        check(entry.key.find('\0') == std::string::npos, "a parsed key holds a NUL");
        check(entry.key.size() <= kestrin_tool::max_key_length, "a parsed key is too long for a store");
        check(entry.key != kestrin_tool::lock_name, "a parsed key is the lock's name");
        check(keys.insert(entry.key).second, "a parsed dump holds a key twice");
    }
    check(dump.size > 0, "a parsed dump has size 0");
    check(written(dump) == text, "an accepted dump does not write back byte for byte");
}

void write_and_read_back(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    kestrin_tool::Dump dump;
    dump.size = std::max(1U, in.ConsumeIntegral<unsigned int>());
    std::set<std::string> keys;
    while (in.remaining_bytes() > 0) {
        std::string key = in.ConsumeRandomLengthString(64);
        std::string value = in.ConsumeRandomLengthString(256);
        if (key.find('\0') != std::string::npos || key == kestrin_tool::lock_name || !keys.insert(key).second)
            continue;
        dump.entries.push_back({std::move(key), std::move(value)});
    }
    const std::string text = written(dump);
    const kestrin_tool::Dump back = kestrin_tool::read_dump(text);
    check(back.size == dump.size, "a written dump reads back another size");
    check(back.entries.size() == dump.entries.size(), "a written dump reads back another number of entries");
    for (std::size_t i = 0; i < dump.entries.size(); ++i)
        check(back.entries[i].key == dump.entries[i].key && back.entries[i].value == dump.entries[i].value,
              "a written dump reads back another entry");
    check(with_checksums(text) == text, "the tool's CRC-32 differs from zlib's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    parse_and_write_back(std::string_view(reinterpret_cast<const char *>(data), size));
    write_and_read_back(data, size);
    return 0;
}
