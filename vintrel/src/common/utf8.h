// UTF-8 validation with the position and length of the first bad sequence, and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vintrel::common {

struct Utf8Error {
    std::size_t index = 0;  // where the bad sequence starts
    // Length of the bad sequence; nothing when the text ends inside a sequence that was valid so far.
    std::optional<std::size_t> length;

    // "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3".
    std::string describe() const;
};

// The first invalid sequence, or nothing for valid UTF-8 (surrogates and overlong forms are invalid).
std::optional<Utf8Error> utf8_validate(std::span<const std::uint8_t> bytes);
// Every maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vintrel::common
