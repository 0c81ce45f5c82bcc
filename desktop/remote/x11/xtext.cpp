#include "desktop/remote/x11/xtext.h"

#include "internal/text/text.h"

namespace qm::remote {

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string UTF8ToLatin1(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, i, r);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    out += r <= 0xff ? char(r) : '?';
    i += n;
  }
  return out;
}

}  // namespace qm::remote
