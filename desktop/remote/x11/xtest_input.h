// Viewer input posted to an X server through XTest. Points arrive in global
// display points (the origin at the top left of the main display, as the
// capture layer lists the monitors) and land on the root window at that
// monitor's offset. A viewer's key presses the key at the same position of
// this keyboard (found by its XKB key name), so this machine's own layout
// gives the character. Typed text goes by character: a keysym that no key of
// the keyboard carries goes through a spare key code remapped for the moment
// and given back when the session's input is released.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/remote/platform.h"
#include "internal/errors/errors.h"
#include "internal/task/mutex.h"

namespace qm::remote {

// X wheel buttons for scrolled pixels: one click per 100 pixels (a browser's
// wheel notch), the rest kept for the next scroll of the same direction.
struct WheelClicks {
  int up = 0, down = 0, left = 0, right = 0;  // buttons 4, 5, 6, 7
  bool operator==(const WheelClicks&) const = default;
};
class WheelAccumulator {
 public:
  static constexpr double kPixelsPerClick = 100;
  WheelClicks Add(int64_t vertical, int64_t horizontal);

 private:
  double v_ = 0, h_ = 0;
};

class XTestInput final : public InputBackend {
 public:
  // Opens the display ("" for $DISPLAY); fails when it cannot be opened or
  // the server lacks XTest.
  static errors::Expected<std::unique_ptr<XTestInput>> Open(const std::string& display);
  ~XTestInput() override;  // releases what it holds

  void Post(const PostedEvent& ev) override QM_EXCLUDES(mu_);
  Point CursorAt() override QM_EXCLUDES(mu_);
  std::vector<Display> Displays() override QM_EXCLUDES(mu_);
  Rect MainBounds() override QM_EXCLUDES(mu_);

  // Types text character by character (line breaks as Return, tabs as Tab).
  void TypeText(std::string_view utf8) QM_EXCLUDES(mu_);
  // Releases every key and button this back end holds pressed and gives the
  // borrowed key codes back (a session ended).
  void ReleaseAll() override QM_EXCLUDES(mu_);

  struct Impl;

 private:
  explicit XTestInput(std::unique_ptr<Impl> impl);
  task::Mutex mu_;
  const std::unique_ptr<Impl> impl_ QM_PT_GUARDED_BY(mu_);
};

}  // namespace qm::remote
