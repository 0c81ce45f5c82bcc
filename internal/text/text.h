// Text helpers that the system's messages and formats assume.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::text {

// The text in double quotes with escapes: \a \b \f \n \r \t \v \\ \", other
// control and non-printable characters as \x.., \u.... or \U........, and
// bytes that are not valid UTF-8 as \x... Printable means a letter, mark,
// number, punctuation or symbol, or the ASCII space.
std::string Quote(std::string_view s);

// A duration as "1h5m0s", "12m0s", "1.5s", "300ms", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The reverse of FormatDuration: a signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), such as "300ms", "-1.5h" or "2h45m". "0" needs no unit.
errors::Expected<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Decodes the UTF-8 character at s[i] into r and returns its length, or 0
// when the bytes there are not valid UTF-8 (truncated, overlong, surrogate,
// above U+10FFFF). i must be inside s.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r);

// The text with every byte that does not begin a valid UTF-8 character
// replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// The text without leading and trailing white space (ASCII and Unicode).
std::string_view TrimSpace(std::string_view s);

}  // namespace qm::text
