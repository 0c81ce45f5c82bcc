#include "desktop/remote/x11/xcb_util.h"

#include <cstdlib>
#include <cstring>

#include "internal/text/text.h"

namespace qm::remote {

errors::Expected<XcbScreen> ConnectXcb(const std::string& display) {
  int n = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &n);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return errors::Fail("open X display {:?}", display);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < n && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return errors::Fail("X display {:?} has no screen {}", display, n);
  }
  return XcbScreen{c, it.data};
}

xcb_atom_t InternAtom(xcb_connection_t* c, const char* name) {
  auto ck = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, ck, nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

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
