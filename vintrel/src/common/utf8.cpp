/*
 * Walks bytes as UTF-8, either stopping at the first fault or decoding past faults with
 * replacements. Both walks step through check_at, which judges one sequence and sets err on a
 * fault. A fault with a length can be skipped; one without means the input ran out.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace vintrel::common {

std::string Utf8Error::describe() const {
    if (length)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, index);
    return fmt::format("incomplete utf-8 byte sequence from index {}", index);
}

namespace {

bool is_cont(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Checks the sequence at s[i]; returns its width when valid, or the error.
std::size_t check_at(std::span<const std::uint8_t> s, std::size_t i,
                     std::optional<Utf8Error>& err) {
    const std::uint8_t c = s[i];
    if (c < 0x80) return 1;
    // Width 0 catches bytes that can't start a sequence: stray continuations (0x80 to 0xBF), 0xC0,
    // 0xC1 and anything above 0xF4.
    std::size_t width = (c >= 0xC2 && c <= 0xDF)   ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
    if (width == 0) {
        err = Utf8Error{i, 1};
        return 0;
    }
    auto at = [&](std::size_t k) -> std::optional<std::uint8_t> {
        if (i + k >= s.size()) return std::nullopt;
        return s[i + k];
    };
    // The second byte's range depends on the first (no overlong forms, no surrogates, nothing past U+10FFFF).
    auto b1 = at(1);
    if (!b1) {
        err = Utf8Error{i, std::nullopt};
        return 0;
    }
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    // Length 1 leaves the second byte to be checked again as a possible start: in E2 41, the 41
    // survives lossy decoding.
    if (*b1 < lo || *b1 > hi) {
        err = Utf8Error{i, 1};
        return 0;
    }
    for (std::size_t k = 2; k < width; ++k) {
        auto b = at(k);
        if (!b) {
            err = Utf8Error{i, std::nullopt};
            return 0;
        }
        if (!is_cont(*b)) {
            // The k bytes before this one fitted, so they form the fault: E2 82 41 gives length 2.
            err = Utf8Error{i, k};
            return 0;
        }
    }
    return width;
}

}  // namespace

std::optional<Utf8Error> utf8_validate(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::optional<Utf8Error> err;
        auto w = check_at(s, i, err);
        if (err) return err;
        i += w;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Only a starting size: a single bad byte grows to three in the output.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::optional<Utf8Error> err;
        auto w = check_at(s, i, err);
        if (!err) {
            out.append(reinterpret_cast<const char*>(s.data() + i), w);
            i += w;
            continue;
        }
        out += kReplacement;
        if (!err->length) break;  // the text ends inside a sequence: one replacement for the rest
        // A given length is at least 1, so the loop always advances.
        i += *err->length;
    }
    return out;
}

}  // namespace vintrel::common
