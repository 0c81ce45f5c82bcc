#include <charconv>
#include <cstring>

#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace qm::jsonx::detail {
namespace {

// Values skipped deeper than this are left to the document's way.
constexpr int kMaxSkipDepth = 512;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Reader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return giveUp();
  }
  p += word.size();
  return true;
}

bool Reader::string(std::string_view& out, std::string& scratch) {
  if (p == end || *p != '"') return giveUp();
  const char* start = p + 1;
  const char* q = start;
  // The plain road: ASCII without escapes or control characters.
  while (q != end) {
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(q - start));
      p = q + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  scratch.assign(start, q);
  while (q != end) {
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = scratch;
      p = q + 1;
      return true;
    }
    if (c < 0x20) return giveUp();
    if (c >= 0x80) {
      char32_t r;
      std::size_t n = text::DecodeRune(std::string_view(q, static_cast<std::size_t>(end - q)), 0, r);
      if (n == 0) return giveUp();  // replaced the document's way
      scratch.append(q, n);
      q += n;
      continue;
    }
    if (c != '\\') {
      scratch += static_cast<char>(c);
      ++q;
      continue;
    }
    if (++q == end) return giveUp();
    switch (*q++) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto hex4 = [&](char32_t& v) {
          if (end - q < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hexDigit(q[i]);
            if (d < 0) return false;
            v = v * 16 + static_cast<char32_t>(d);
          }
          q += 4;
          return true;
        };
        char32_t r;
        if (!hex4(r)) return giveUp();
        if (r >= 0xDC00 && r <= 0xDFFF) return giveUp();
        if (r >= 0xD800 && r <= 0xDBFF) {
          char32_t low;
          if (end - q < 2 || q[0] != '\\' || q[1] != 'u') return giveUp();
          q += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return giveUp();
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(scratch, r);
        break;
      }
      default: return giveUp();
    }
  }
  return giveUp();
}

bool Reader::string(std::string& out) {
  std::string_view v;
  if (!string(v, out)) return false;
  if (v.data() != out.data()) out.assign(v);
  return true;
}

bool Reader::number(std::string_view& text, bool& integer) {
  ws();
  const char* start = p;
  const char* q = p;
  if (q != end && *q == '-') ++q;
  if (q == end || !digit(*q)) return giveUp();
  if (*q == '0') {
    ++q;
  } else {
    while (q != end && digit(*q)) ++q;
  }
  integer = true;
  if (q != end && *q == '.') {
    integer = false;
    ++q;
    if (q == end || !digit(*q)) return giveUp();
    while (q != end && digit(*q)) ++q;
  }
  if (q != end && (*q == 'e' || *q == 'E')) {
    integer = false;
    ++q;
    if (q != end && (*q == '+' || *q == '-')) ++q;
    if (q == end || !digit(*q)) return giveUp();
    while (q != end && digit(*q)) ++q;
  }
  text = std::string_view(start, static_cast<std::size_t>(q - start));
  p = q;
  return true;
}

bool Reader::skip() {
  if (!ok) return false;
  char c = peek();
  switch (c) {
    case '"': {
      std::string scratch;
      std::string_view v;
      return string(v, scratch);
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    case '[':
    case '{': {
      if (++depth > kMaxSkipDepth) return giveUp();
      ++p;
      const char close = c == '[' ? ']' : '}';
      if (peek() == close) {
        ++p;
      } else {
        std::string scratch;
        do {
          if (c == '{') {
            std::string_view key;
            if (peek() != '"' || !string(key, scratch) || !expect(':')) return giveUp();
          }
          if (!skip()) return false;
        } while (next(close));
        if (!ok) return false;
      }
      --depth;
      return true;
    }
    default: {
      std::string_view text;
      bool integer;
      if (c != '-' && !digit(c)) return giveUp();
      if (!number(text, integer)) return false;
      // A number no numeric type holds is an error the document's way.
      if (!integer || text.size() > 18) {
        double v;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc()) return giveUp();
      }
      return true;
    }
  }
}

std::size_t Reader::countElements() const {
  int depth = 0;
  std::size_t commas = 0;
  bool any = false;
  for (const char* q = p; q != end; ++q) {
    const char c = *q;
    if (c == '"') {
      for (++q; q != end && *q != '"'; ++q) {
        if (*q == '\\' && q + 1 != end) ++q;
      }
      if (q == end) break;
      any = any || depth == 1;
    } else if (c == '[' || c == '{') {
      any = any || depth == 1;
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) break;
    } else if (depth == 1 && c == ',') {
      ++commas;
    } else if (depth == 1 && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      any = true;
    }
  }
  return any ? commas + 1 : 0;
}

bool Reader::slice(std::string_view& out) {
  ws();
  const char* start = p;
  if (!skip()) return false;
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

}  // namespace qm::jsonx::detail

namespace qm::jsonx {

namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The elements of the list at r.p (its '['), each ending at a ',' or the
// closing ']' outside strings and nested values; r.p ends after the ']'.
bool listElements(detail::Reader& r, std::vector<std::string_view>& out) {
  ++r.p;  // '['
  if (r.peek() == ']') {
    ++r.p;
    return true;
  }
  for (;;) {
    r.ws();
    const char* start = r.p;
    int depth = 0;
    const char* q = r.p;
    for (; q != r.end; ++q) {
      const char c = *q;
      if (c == '"') {
        for (++q; q != r.end && *q != '"'; ++q) {
          if (*q == '\\' && q + 1 != r.end) ++q;
        }
        if (q == r.end) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (q == r.end || (*q == '}' && depth == 0)) return false;
    const char* stop = q;
    while (stop != start && blank(stop[-1])) --stop;
    if (stop == start) return false;  // an empty element, or a ',' before ']'
    out.emplace_back(start, static_cast<std::size_t>(stop - start));
    r.p = q + 1;
    if (*q == ']') return true;
  }
}

}  // namespace

std::optional<ListSpan> FindList(std::string_view text, std::string_view name) {
  detail::Reader r{text.data(), text.data() + text.size()};
  if (r.peek() != '{') return std::nullopt;
  ++r.p;
  std::optional<ListSpan> found;
  std::string scratch;
  if (r.peek() == '}') return std::nullopt;
  for (;;) {
    std::string_view key;
    if (r.peek() != '"' || !r.string(key, scratch) || !r.expect(':')) return std::nullopt;
    if (key == name) {
      if (found || r.peek() != '[') return std::nullopt;
      found.emplace();
      found->begin = static_cast<std::size_t>(r.p - text.data());
      if (!listElements(r, found->elements)) return std::nullopt;
      found->end = static_cast<std::size_t>(r.p - text.data());
    } else if (!r.skip()) {
      return std::nullopt;
    }
    if (!r.next('}')) break;
  }
  if (!r.ok || r.peek() != '\0' || r.p != r.end) return std::nullopt;
  return found;
}

}  // namespace qm::jsonx
