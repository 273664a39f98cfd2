/*
 * Turns raw configuration text into trimmed pieces, numbers and lines, and makes text fit to
 * print. Both trimming functions rest on one strict UTF-8 decoder and stop at the first malformed
 * sequence, so damaged bytes stay in the result. They return views into the caller's text, which
 * must outlive them, while the splitting functions return owned copies. Failures come back as
 * empty optionals, and no state is kept between calls.
 */
#include "config/text.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <type_traits>

#include "common/utf8.h"

namespace vintrel::config {

namespace {

// Decodes the code point at `i` (for trimming), or nullopt on a malformed sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The caller must ensure that `i` is below `s.size()`. `len` means something only when a code
    // point is returned.
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    // The lead byte gives the length, its payload bits and the smallest value that length may
    // encode.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is never read past
    // it.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. For example, C0 A0 yields
    // 0x20, below the two-byte minimum 0x80, so it does not count as a space.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    // After a "+" the digit check below still applies, so "+7" gives 7 while "+" and "+-7" give
    // nothing.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    } else if (std::is_signed_v<T> && !text.empty() && text.front() == '-') {
        if (text.size() == 1) return std::nullopt;
        T v{};
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Both tests are needed: `ec` catches overflow, and `p` catches trailing text such as the
        // "x" in "12x".
        if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
        return v;
    }
    // After the sign only digits may follow: from_chars would also take a second "-".
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    return !common::utf8_validate(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        auto cp = decode_at(text, begin, len);
        if (!cp || !is_white_space(*cp)) break;
        begin += len;
    }
    return text.substr(begin);
}

std::string_view trim_unicode(std::string_view text) {
    text = trim_unicode_start(text);
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes to the lead byte. With "a" C2 A0, `end` 3 leads to
        // `start` 1, which decodes to U+00A0, and `end` becomes 1.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        auto cp = decode_at(text, start, len);
        // The sequence must finish exactly at `end`; otherwise stray continuation bytes follow it
        // and trimming stops.
        if (!cp || start + len != end || !is_white_space(*cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::vector<std::string> split_trimmed(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        const auto piece = text.substr(
            start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        parts.emplace_back(trim_unicode(piece));
        // Testing after the append keeps empty parts: "a, b," gives "a", "b" and "", and empty
        // text gives one empty part.
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    return parse_decimal<std::uint16_t>(text);
}
std::optional<std::int32_t> parse_i32(std::string_view text) {
    return parse_decimal<std::int32_t>(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    return parse_decimal<std::uint64_t>(text);
}

std::vector<std::optional<std::string>> split_text_lines(std::string_view text) {
    std::vector<std::optional<std::string>> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto pos = text.find('\n', start);
        std::string_view line = text.substr(
            start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        // A "\r" is dropped only before a "\n", so one that ends an unterminated last line stays.
        if (pos != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (is_valid_utf8(line))
            lines.emplace_back(std::string(line));
        else
            lines.emplace_back(std::nullopt);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return lines;
}

std::string join_asset_path(const std::string& base, const std::string& rel) {
    std::filesystem::path p(rel);
    if (p.is_absolute()) return rel;
    return (std::filesystem::path(base) / p).string();
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so bytes from 0x80 up do not compare as negative and UTF-8 text passes through
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out += ch;
    }
    return out;
}

}  // namespace vintrel::config
