// The native capture layer on Linux under X11: every RandR monitor (or the
// X screen when RandR lists none) is a display; a slot's capture grabs its
// monitor with XShm on the capture's own thread and connection, draws the
// pointer over it (its picture from XFixes; a move of the pointer alone
// makes a new picture too), encodes it
// with H264Encoder, and, for a capture with sound, records the PulseAudio
// (or PipeWire) monitor source as AAC on a second thread. A machine without
// such a source gives no sound and never announces any.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/capture/native.h"
#include "desktop/remote/display.h"
#include "internal/clock/clock.h"
#include "internal/task/mutex.h"

namespace qm::capture {

// A monitor as RandR reports it: its rectangle on the root window.
struct RawMonitor {
  remote::Rect root;
  bool primary = false;
  uint32_t id = 0;  // the monitor's name atom; 0 for the whole X screen
};

// A monitor as a display: global points have their origin at the top left
// of the main display (the primary monitor, else the one at the root's
// origin, else the first listed); at most 16, in the listed order. Of
// mirrored monitors (the same rectangle of the root window) only one is a
// display: the primary one, else the first listed.
struct XMonitor {
  remote::Display display;
  remote::Rect root;
};
std::vector<XMonitor> ToDisplays(const std::vector<RawMonitor>& raw);

// The monitors of an open X display (an Xlib Display*): RandR's active
// monitors, else the whole screen.
std::vector<RawMonitor> ReadMonitors(void* xdisplay);

// The pointer's picture as the X server draws it: premultiplied ARGB rows,
// placed with its top left corner at (x, y) of the picture it goes into.
struct CursorImage {
  int x = 0, y = 0, w = 0, h = 0;
  std::span<const uint32_t> argb;  // w * h pixels
};
// Blends the cursor over a picture of BGRX rows (width x height, stride bytes
// a row); the parts outside the picture are left out.
void DrawCursor(uint8_t* bgrx, int stride, int width, int height, const CursorImage& c);

class X11Native final : public Native {
 public:
  // display: the X display name ("" for $DISPLAY).
  X11Native(std::string display, NativeCallbacks cb, const clock::Clock& clk = clock::System());
  ~X11Native() override;

  bool ScreenAccess(bool prompt) override;
  std::string AccessDenied() const override;
  std::optional<std::string> Start(int slot, uint32_t displayId, bool sound) override QM_EXCLUDES(mu_);
  void Stop(int slot) override QM_EXCLUDES(mu_);
  void Keyframe(int slot) override QM_EXCLUDES(mu_);
  void Pause(int slot, bool paused) override QM_EXCLUDES(mu_);
  void Smooth(int slot, bool smooth) override QM_EXCLUDES(mu_);
  std::vector<remote::Display> Displays() override;
  std::vector<XMonitor> Monitors();

  struct Capture;

 private:
  std::shared_ptr<Capture> find(int slot) QM_EXCLUDES(mu_);

  const std::string display_;
  const NativeCallbacks cb_;
  const clock::Clock& clk_;
  task::Mutex mu_;
  std::array<std::shared_ptr<Capture>, kSlots> slots_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::capture
