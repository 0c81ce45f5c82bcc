// A virtual X screen for tests: Xvfb on a display number it picks itself,
// RandR monitors laid over the screen, and rectangles filled on the root
// window by a client of the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::h264test {

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
  const char* name = nullptr;  // a monitor's name; "M<index>" when none
};

class VirtualScreen {
 public:
  // An empty text when Xvfb can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();
  // Starts Xvfb with one screen of w x h at 24 bits; monitors (named "M0",
  // "M1"...) are set when given, the first one marked primary.
  static errors::Expected<std::unique_ptr<VirtualScreen>> Start(int w, int h, const std::vector<Area>& monitors = {});
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // ":N", for DISPLAY or XOpenDisplay.
  const std::string& Name() const { return name_; }
  // Fills a rectangle of the root window with 0xRRGGBB and waits until the
  // server has drawn it.
  void Fill(const Area& a, uint32_t rgb);
  // Replaces the monitors; the one at index primary is the main display.
  void SetMonitors(const std::vector<Area>& monitors, std::size_t primary = 0);

 private:
  VirtualScreen() = default;
  std::string name_;
  pid_t pid_ = -1;
  void* dpy_ = nullptr;  // the drawing client's connection
  std::vector<std::string> monitorNames_;
};

}  // namespace qm::h264test
