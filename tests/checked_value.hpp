// Values that carry their key, their writer, a sequence number and a CRC-32
// (zlib's), so that a torn read or a value under the wrong key shows. Shared
// by the stress and crash runs.
#ifndef KESTRIN_CHECKED_VALUE_HPP
#define KESTRIN_CHECKED_VALUE_HPP

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace kestrin_test {

inline std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

inline std::uint32_t crc_of(const std::string &bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(length)));
}

// KEY|WRITER|SEQ|PADDING|CRC-32 of everything before the last '|'.
inline std::string make_value(const std::string &key, int writer, std::uint64_t seq, std::size_t padding) {
    std::string value = key + "|" + std::to_string(writer) + "|" + std::to_string(seq) + "|";
    value.append(padding, static_cast<char>('a' + seq % 26));
    value += "|" + hex8(crc_of(value, value.size()));
    return value;
}

enum class ValueFault { torn, foreign };

struct ValueFields {
    int writer = 0;
    std::int64_t seq = 0;
};

// The writer and sequence number of a value read under `key`, or what is
// wrong with it.
inline std::optional<ValueFault> parse_value(const std::string &key, const std::string &value,
                                             ValueFields *fields = nullptr) {
    if (value.size() < 9 || value[value.size() - 9] != '|' ||
        value.compare(value.size() - 8, 8, hex8(crc_of(value, value.size() - 9))) != 0)
        return ValueFault::torn;
    if (value.size() < key.size() + 1 || value.compare(0, key.size(), key) != 0 || value[key.size()] != '|')
        return ValueFault::foreign;
    const char *rest = value.c_str() + key.size() + 1;
    char *end = nullptr;
    const long writer = std::strtol(rest, &end, 10);
    if (end == rest || *end != '|')
        return ValueFault::torn;
    rest = end + 1;
    const long long seq = std::strtoll(rest, &end, 10);
    if (end == rest || *end != '|')
        return ValueFault::torn;
    if (fields != nullptr)
        *fields = {static_cast<int>(writer), seq};
    return std::nullopt;
}

// The store's order: shorter names first, then bytewise as unsigned values.
inline int compare_names(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return std::memcmp(a.data(), b.data(), a.size());
}

} // namespace kestrin_test

#endif
