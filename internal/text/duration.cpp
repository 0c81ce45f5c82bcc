#include <cstdint>
#include <limits>

#include "internal/text/text.h"

namespace qm::text {
namespace {

// Writes the fraction v / 10^prec (without trailing zeros, without the point
// when it is zero) and returns v / 10^prec.
std::uint64_t fraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    any = any || d != 0;
    if (any) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (any) tail = "." + digits + tail;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks: "1.2ms", "2µs", "7ns".
    int prec;
    std::string unit;
    if (u < 1'000) prec = 0, unit = "ns";
    else if (u < 1'000'000) prec = 3, unit = "\u00b5s";
    else prec = 6, unit = "ms";
    std::string tail = unit;
    u = fraction(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    u = fraction(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

errors::Expected<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return errors::Fail("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr Unit units[] = {
      {"ns", 1},           {"us", 1'000},          {"\u00b5s", 1'000},         {"\u03bcs", 1'000},
      {"ms", 1'000'000},   {"s", 1'000'000'000},   {"m", 60'000'000'000},      {"h", 3'600'000'000'000},
  };
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // magnitude of the most negative duration
  std::uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return invalid();
    // The whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (limit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid();
    bool hadWhole = i > 0;
    // The fraction, kept as digits over a power of ten.
    std::uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (scale <= std::numeric_limits<std::uint64_t>::max() / 100) {  // further digits cannot matter
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) return invalid();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return errors::Fail("time: missing unit in duration {}", Quote(orig));
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& c : units) {
      if (c.name == name) unit = &c;
    }
    if (unit == nullptr) return errors::Fail("time: unknown unit {} in duration {}", Quote(name), Quote(orig));
    if (whole > limit / unit->ns) return invalid();
    std::uint64_t v = whole * unit->ns;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<long double>(frac) * unit->ns / scale);
      if (v > limit) return invalid();
    }
    if (v > limit - total) return invalid();
    total += v;
  }
  if (!neg && total == limit) return invalid();
  std::int64_t ns = neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(ns);
}

}  // namespace qm::text
