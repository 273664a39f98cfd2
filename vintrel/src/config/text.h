// Text helpers shared by the configuration readers: UTF-8 checks, Unicode trimming, strict numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::config {

bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space (not U+FEFF) from both ends, or from the start only.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);

// Splits at every occurrence of `sep`, trimming each part; always at least one part.
std::vector<std::string> split_trimmed(std::string_view text, char sep);

// Decimal numbers: an optional leading "+" (signed types also accept "-"), then one or more ASCII
// digits, in range; anything else (blanks, empty text, overflow) is no number.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Lines without their "\n" or "\r\n"; a final "\n" ends the last line and opens none.
// A line that is not valid UTF-8 is kept as nullopt so that every reader skips it.
std::vector<std::optional<std::string>> split_text_lines(std::string_view text);

// The text fit for a log line: its control bytes (and DEL) written as \xNN.
std::string printable(std::string_view text);

// `base`/`rel` unless `rel` is already absolute.
std::string join_asset_path(const std::string& base, const std::string& rel);

}  // namespace vintrel::config
