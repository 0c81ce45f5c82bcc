// Viewer messages for the tests of the input path.
#pragma once

#include <string>

#include "desktop/remote/protocol.h"

namespace qm::remote::viewerevents {

inline InputEvent ev(std::string t) {
  InputEvent e;
  e.t = std::move(t);
  return e;
}
inline InputEvent at(std::string t, double x, double y, int b = 0) {
  auto e = ev(std::move(t));
  e.x = x;
  e.y = y;
  e.b = b;
  return e;
}
inline InputEvent key(std::string code, bool down) {
  auto e = ev("key");
  e.code = std::move(code);
  e.down = down;
  return e;
}

}  // namespace qm::remote::viewerevents
