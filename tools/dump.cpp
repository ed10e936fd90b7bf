/*
 * Turns a Dump into checksummed text and back. Writing gives the store line and the entry lines
 * their own CRC and folds all text so far into a running CRC, which the end line carries. Reading
 * pulls lines in order from one LineReader: the version line, the store line, then entries up to
 * the end line, with each checksum compared before the fields are interpreted. The first fault
 * throws DumpError with its line number, so read_dump() returns a Dump only after the whole text
 * has passed.
 */
#include "dump.hpp"
#include "escape.hpp"

#include <array>
#include <climits>
#include <optional>
#include <unordered_map>

namespace kestrin_tool {

namespace {

constexpr std::string_view magic_line = "kestrin-dump 1";
constexpr std::string_view magic_word = "kestrin-dump ";
// " crc=" and eight hex digits end every line after the first.
constexpr std::size_t crc_suffix_length = 13;

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives for each byte value the effect of shifting its eight bits out of the CRC register, so that
// crc32() can take a whole byte per step. For n = 128 seven shifts leave 1, and the eighth drops
// that bit and leaves 0xEDB88320.
std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// Fills the digits from the last to the first, so leading zeros stay and the length is always the
// eight that crc_suffix_length counts on: 0x1f gives "0000001f".
std::string hex32(std::uint32_t value) {
    static const char hex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = hex[value & 0xFU];
    return out;
}

// The value of one base64 character, or -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes canonical base64 only (padding present, unused bits zero), so that
// every byte string has exactly one form in a dump.
std::optional<std::string> base64_decode(std::string_view text) {
    // Whole groups of four also keep the reads at i + 3 below in range. Empty text passes and
    // decodes to an empty string.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Padding counts only at the end of the last group. An '=' anywhere else reaches
        // base64_value(), which gives -1, and the text is refused.
        if (last && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = j >= 4 - padding ? 0 : base64_value(text[i + j]);
            if (v < 0)
                return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // Bits that no output byte takes must be zero. "Zg==" makes the group 0x660000 and decodes
        // to "f"; "Zh==" makes 0x661000 and is refused, as it would be a second form of the same
        // byte.
        if ((padding == 1 && (group & 0xFFU) != 0) || (padding == 2 && (group & 0xFFFFU) != 0))
            return std::nullopt;
        out += static_cast<char>(group >> 16);
        if (padding < 2)
            out += static_cast<char>(group >> 8 & 0xFFU);
        if (padding < 1)
            out += static_cast<char>(group & 0xFFU);
    }
    return out;
}

// A decimal number without sign or leading zeros.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot overflow. "0" passes, "07" does not.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The text after `prefix` when `field` starts with it.
std::optional<std::string_view> after(std::string_view field, std::string_view prefix) {
    // substr() stops at the end of the field, so a field shorter than the prefix just compares
    // unequal.
    if (field.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    return field.substr(prefix.size());
}

// Reads the dump line by line, keeping the line number and the CRC of all
// the text before the current line.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The next line without its newline; nothing at the end of the text.
    std::optional<std::string_view> next() {
        if (pos_ == text_.size())
            return std::nullopt;
        const std::size_t end = text_.find('\n', pos_);
        ++number_;
        if (end == std::string_view::npos)
            throw DumpError(number_, "the dump is truncated (the line has no newline)");
        // The line returned last, newline included, enters the CRC only now. So when the end line
        // is returned, crc_before() covers everything up to it but not the line itself. On the
        // first call the range is empty and the CRC stays 0.
        crc_before_ = crc32(text_.substr(start_, pos_ - start_), crc_before_);
        start_ = pos_;
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
    }

    std::size_t number() const { return number_; }
    bool at_end() const { return pos_ == text_.size(); }
    // The CRC of the text before the line that next() returned last.
    std::uint32_t crc_before() const { return crc_before_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    // Start of the line returned last; pos_ is already at the start of the one after it.
    std::size_t start_ = 0;
    std::size_t number_ = 0;
    std::uint32_t crc_before_ = 0;
};

// Splits "BODY crc=XXXXXXXX" into BODY and the checksum's value.
std::pair<std::string_view, std::uint32_t> split_crc(std::string_view line, std::size_t number) {
    // A line too short for the suffix gives an empty view, which fails the prefix test and throws
    // before the final substr() could underflow.
    const std::string_view suffix =
        line.size() >= crc_suffix_length ? line.substr(line.size() - crc_suffix_length) : std::string_view();
    const auto digits = after(suffix, " crc=");
    std::uint32_t crc = 0;
    bool valid = digits.has_value();
    for (const char c : digits.value_or("")) {
        // Only lowercase digits count, as hex32() writes them. A bad digit clears valid for good,
        // and the value gathered in crc is then never returned.
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        valid = valid && v >= 0;
        crc = crc << 4 | static_cast<std::uint32_t>(v & 0xF);
    }
    if (!valid)
        throw DumpError(number, "the line does not end with a checksum (\" crc=\" and 8 hex digits)");
    return {line.substr(0, line.size() - crc_suffix_length), crc};
}

// Splits a line body at single spaces.
std::vector<std::string_view> fields(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = body.find(' ', start);
        // Without a further space the count is still at least the rest of the body, so the last
        // field is taken whole. Two spaces in a row give an empty field, which the callers' field
        // counts then refuse.
        out.push_back(body.substr(start, space - start));
        if (space == std::string_view::npos)
            return out;
        start = space + 1;
    }
}

// Decodes a "NAME=LENGTH:BASE64" field of an entry line.
std::string decode_field(std::string_view field, std::string_view name, std::size_t number) {
    const auto rest = after(field, std::string(name) + "=");
    // A wrong name is treated like a missing colon, so rest is not dereferenced below unless it
    // holds a value.
    const std::size_t colon = rest ? rest->find(':') : std::string_view::npos;
    if (colon == std::string_view::npos)
        throw DumpError(number, "expected " + std::string(name) + "=LENGTH:BASE64");
    const auto length = parse_number(rest->substr(0, colon));
    if (!length)
        throw DumpError(number, "the " + std::string(name) + " length is not a number");
    auto bytes = base64_decode(rest->substr(colon + 1));
    if (!bytes)
        throw DumpError(number, "the " + std::string(name) + " is not canonical base64");
    // The length repeats what the base64 already implies, as a cross-check: "key=1:Zg==" passes,
    // "key=2:Zg==" does not.
    if (bytes->size() != *length)
        throw DumpError(number, "the " + std::string(name) + " has " + std::to_string(bytes->size()) +
                                    " bytes, not the " + std::to_string(*length) + " its length says");
    return std::move(*bytes);
}

} // namespace

DumpError::DumpError(std::size_t line, const std::string &what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

// The inversion on entry undoes the one on return, so crc32(b, crc32(a)) equals the CRC of a
// followed by b. Empty input returns crc unchanged.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = make_crc_table();
    crc = ~crc;
    for (const char c : bytes)
        crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFFU] ^ (crc >> 8);
    return ~crc;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. Missing bytes count as
// zero, which is what base64_decode() demands of the unused bits: "f" becomes 0x660000 and then
// "Zg==".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        out += base64_alphabet[group >> 18];
        out += base64_alphabet[group >> 12 & 0x3FU];
        out += n > 1 ? base64_alphabet[group >> 6 & 0x3FU] : '=';
        out += n > 2 ? base64_alphabet[group & 0x3FU] : '=';
    }
    return out;
}

void write_dump(const Dump &dump, const std::function<void(std::string_view)> &sink) {
    std::uint32_t whole = 0;
    const auto emit = [&](std::string_view text) {
        whole = crc32(text, whole);
        sink(text);
    };
    const auto emit_checked = [&](std::string line) {
        // The line's CRC covers only its body; emit() then adds the finished line, checksum and
        // newline included, to the running CRC.
        line += " crc=" + hex32(crc32(line)) + "\n";
        emit(line);
    };
    emit(std::string(magic_line) + "\n");
    emit_checked("store size=" + std::to_string(dump.size) + " entries=" + std::to_string(dump.entries.size()));
    for (const auto &entry : dump.entries)
        emit_checked("entry key=" + std::to_string(entry.key.size()) + ":" + base64_encode(entry.key) +
                     " value=" + std::to_string(entry.value.size()) + ":" + base64_encode(entry.value));
    // Goes straight to the sink, because its checksum is of the text before it, not of its own
    // body.
    sink("end crc=" + hex32(whole) + "\n");
}

Dump read_dump(std::string_view text) {
    LineReader reader(text);
    const auto first = reader.next();
    if (!first)
        throw DumpError(1, "the dump is empty");
    if (*first != magic_line) {
        // A matching first word with another version gets its own message, quoting at most 20
        // bytes of the version, escaped.
        if (first->substr(0, magic_word.size()) == magic_word)
            throw DumpError(1, "unsupported dump version \"" + escape(first->substr(magic_word.size(), 20)) +
                                   "\" (this kestrin reads version 1)");
        throw DumpError(1, "not a kestrin dump (it does not begin with \"kestrin-dump 1\")");
    }

    const auto header = reader.next();
    if (!header)
        throw DumpError(2, "the dump is truncated (no store line)");
    const auto [header_body, header_crc] = split_crc(*header, 2);
    if (crc32(header_body) != header_crc)
        throw DumpError(2, "checksum mismatch: the line is damaged");
    const auto header_fields = fields(header_body);
    // The field count is tested first, so the indexing here and in the next statement stays in
    // range.
    const auto size_field =
        header_fields.size() == 3 && header_fields[0] == "store" ? after(header_fields[1], "size=") : std::nullopt;
    const auto count_field = size_field ? after(header_fields[2], "entries=") : std::nullopt;
    if (!count_field)
        throw DumpError(2, "expected \"store size=SIZE entries=COUNT\"");
    const auto size = parse_number(*size_field);
    // The upper bound makes the cast to unsigned int below lossless.
    if (!size || *size == 0 || *size > UINT_MAX)
        throw DumpError(2, "the store size is not a number from 1 to " + std::to_string(UINT_MAX));
    const auto count = parse_number(*count_field);
    if (!count)
        throw DumpError(2, "the entry count is not a number");

    Dump dump;
    dump.size = static_cast<unsigned int>(*size);
    // Maps each key to the line that holds it, so that a repeated key can be reported with its
    // first line.
    std::unordered_map<std::string, std::size_t> seen;
    for (;;) {
        const auto line = reader.next();
        // At the end of the text next() does not advance the number, so the missing line is the
        // one after the last read.
        const std::size_t number = reader.number() + (line ? 0 : 1);
        if (!line)
            throw DumpError(number, "the dump is truncated (no end line after " + std::to_string(dump.entries.size()) +
                                        " of " + std::to_string(*count) + " entries)");
        const auto [body, crc] = split_crc(*line, number);
        // Must come before the per-line check below, since the end line's checksum is of all the
        // text before it.
        if (body == "end") {
            if (crc != reader.crc_before())
                throw DumpError(number, "checksum mismatch: the dump does not match the checksum of its end line");
            if (dump.entries.size() != *count)
                throw DumpError(number, "the store line announces " + std::to_string(*count) + " entries, found " +
                                            std::to_string(dump.entries.size()));
            break;
        }
        if (crc32(body) != crc)
            throw DumpError(number, "checksum mismatch: the line is damaged");
        const auto parts = fields(body);
        if (parts.size() != 3 || parts[0] != "entry")
            throw DumpError(number, "expected \"entry key=LENGTH:BASE64 value=LENGTH:BASE64\" or the end line");
        if (dump.entries.size() == *count)
            throw DumpError(number, "more entries than the " + std::to_string(*count) + " the store line announces");
        DumpEntry entry{decode_field(parts[1], "key", number), decode_field(parts[2], "value", number)};
        if (entry.key.find('\0') != std::string::npos)
            throw DumpError(number, "the key contains a NUL byte, which no store can hold");
        if (entry.key.size() > max_key_length)
            throw DumpError(number, "the key is longer than 65535 bytes");
        if (entry.key == lock_name)
            throw DumpError(number, "the key \"__magic__\" is reserved");
        // Copies the key, so the move into dump.entries below leaves the map's copy intact. For a
        // repeated key nothing is inserted and previous points at the earlier entry.
        const auto [previous, fresh] = seen.emplace(entry.key, number);
        if (!fresh)
            throw DumpError(number, "the key of line " + std::to_string(previous->second) + " again");
        dump.entries.push_back(std::move(entry));
    }
    // Even an empty line after the end line is refused, as no checksum would cover it.
    if (!reader.at_end())
        throw DumpError(reader.number() + 1, "text after the end line");
    return dump;
}

} // namespace kestrin_tool
