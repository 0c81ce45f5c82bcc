#include "internal/text/text.h"

#include <re2/re2.h>

namespace qm::text {
namespace {

}  // namespace

std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F;
  else if (c == 0xE0) n = 3, r = c & 0x0F, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3, r = c & 0x0F;
  else if (c == 0xED) n = 3, r = c & 0x0F, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3, r = c & 0x0F;
  else if (c == 0xF0) n = 4, r = c & 0x07, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4, r = c & 0x07;
  else if (c == 0xF4) n = 4, r = c & 0x07, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char x = b(k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    r = (r << 6) | (x & 0x3F);
  }
  return n;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

bool printable(std::string_view utf8) {
  static const RE2 re(R"([\pL\pM\pN\pP\pS])");
  return RE2::FullMatch(utf8, re);
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

namespace {

// Appends s with its control and non-printable characters escaped; quoting
// also escapes the double quote and the backslash.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    std::string_view bytes = s.substr(i, n);
    i += n;
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += quoting ? "\\\\" : "\\"; continue;
      case '"': out += quoting ? "\\\"" : "\""; continue;
      default: break;
    }
    if (r < 0x80) {
      if (r >= 0x20 && r < 0x7F) out += static_cast<char>(r);
      else out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (printable(bytes)) {
      out += bytes;
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  // Most texts are plain ASCII and come back as they are.
  std::size_t plain = 0;
  while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F) ++plain;
  std::string out(s.substr(0, plain));
  if (plain < s.size()) appendEscaped(out, s.substr(plain), false);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    std::size_t n = DecodeRune(s, start, r);
    if (n == 0 || !isSpace(r)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    char32_t r;
    std::size_t n = DecodeRune(s, b, r);
    if (n != end - b || !isSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace qm::text
