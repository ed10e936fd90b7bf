/*
 * Checks the size, key and pattern words of a command line. A bad word stops the run through fail
 * with status 2; parse_size returns the checked number of bytes, while the other two only return
 * when the word passes.
 */
#include "arguments.hpp"

#include "dump.hpp"
#include "escape.hpp"
#include "output.hpp"

#include <climits>
#include <cstdint>
#include <regex>

namespace kestrin_tool {

unsigned int parse_size(const std::string &text) {
    const std::string shown = "\"" + escape(text) + "\"";
    const std::string too_large =
        "size " + shown + " is too large: a store has at most " + std::to_string(UINT_MAX) + " bytes";
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        // Tested after each digit, so n stays below 2^32 and the next n * 10 + 9 cannot wrap 64
        // bits, however long the text is.
        if (n > UINT_MAX)
            fail(2, too_large);
    }
    std::uint64_t unit = 1;
    // One character follows the digits: "4K" has digits 1 and size 2, and gives 4 * 1024 = 4096.
    if (digits + 1 == text.size()) {
        switch (text[digits]) {
        case 'K':
        case 'k':
            unit = 1ULL << 10;
            break;
        case 'M':
        case 'm':
            unit = 1ULL << 20;
            break;
        case 'G':
        case 'g':
            unit = 1ULL << 30;
            break;
        default:
            // Zero digits marks a bad size, so "12x", "12KB" and "" all end in the same message.
            digits = 0;
        }
    } else if (digits != text.size()) {
        digits = 0;
    }
    if (digits == 0)
        fail(2, "bad size " + shown + ": expected a number of bytes with an optional K, M or G suffix");
    // n is below 2^32 and unit at most 2^30, so the product fits in 64 bits.
    if (n * unit > UINT_MAX)
        fail(2, too_large);
    if (n * unit < min_size)
        fail(2, "size " + shown + " is too small: a store has at least " + std::to_string(min_size) + " bytes");
    return static_cast<unsigned int>(n * unit);
}

void check_key(const std::string &key) {
    if (key.size() > max_key_length)
        fail(2, "the key is longer than 65535 bytes");
    if (key == lock_name)
        fail(2, "the key \"__magic__\" is reserved");
}

void check_pattern(const std::string &pattern) {
    try {
        std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error &e) {
        fail(2, "bad pattern " + in_quotes(pattern) + ": " + e.what());
    }
}

} // namespace kestrin_tool
