// Text helpers that the system's messages and formats assume.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "internal/errors/errors.h"

namespace qm::text {

// The text in double quotes with escapes: \a \b \f \n \r \t \v \\ \", other
// control and non-printable characters as \x.., \u.... or \U........, and
// bytes that are not valid UTF-8 as \x... Printable means a letter, mark,
// number, punctuation or symbol, or the ASCII space.
std::string Quote(std::string_view s);

// The text with control characters and the other characters Quote escapes
// written as Quote writes them ("\n", "\t", "\x1b", "\u0085", "\u202e",
// "\xff" for a byte that is not UTF-8), without quotes around it; the
// backslash and the double quote stay as they are. Names, words and error
// texts that came from elsewhere go through it before they reach a terminal
// or a log line, where a raw escape sequence or line break could forge what
// the reader sees.
std::string Escape(std::string_view s);

// A formatting argument whose formatted text goes through Escape; the
// width, alignment and other format options apply to the value itself:
// fmt::format("{} {:>6}", text::Escaped(name), text::Escaped(err)).
template <class T>
struct Escaped {
  explicit Escaped(const T& v) : value(v) {}
  const T& value;
};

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

template <class T>
struct fmt::formatter<qm::text::Escaped<T>> {
  // A character array formats as the pointer it decays to.
  using Inner = std::conditional_t<std::is_array_v<T>, const char*, T>;

  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return inner.parse(ctx);
  }
  auto format(const qm::text::Escaped<T>& e, fmt::format_context& ctx) const {
    fmt::memory_buffer buf;
    fmt::format_context sub(fmt::appender(buf), ctx.args(), ctx.locale());
    const Inner& v = e.value;
    inner.format(v, sub);
    std::string escaped = qm::text::Escape(std::string_view(buf.data(), buf.size()));
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }

  fmt::formatter<Inner> inner;
};
