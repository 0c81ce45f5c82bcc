// Monitors as the system lists them.
#pragma once

#include <cstdint>

namespace qm::remote {

// A rectangle in global display points, the origin at the top left of the
// main display.
struct Rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Display {
  Rect bounds;
  bool main = false;
  uint32_t id = 0;
  bool operator==(const Display&) const = default;
};

}  // namespace qm::remote
