// Viewer input turned into system input events, without touching the
// system: the pointer fractions mapped onto a monitor, the state a physical
// device keeps (held buttons, modifier flags, click counts, the last pointer
// point), the key tables, and the keyboard adaptation for a viewer that is not
// an Apple machine on a macOS host.
//
// `Injector::Inject` returns the events to post; a platform back end (Quartz
// event posting on macOS, XTest on X11) posts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/remote/display.h"
#include "desktop/remote/protocol.h"
#include "internal/clock/clock.h"
#include "internal/task/mutex.h"

namespace qm::remote {

// macOS virtual key code (the ANSI position) of a W3C key code; nullopt for a
// code that is not injected.
std::optional<uint16_t> MacKeyCode(std::string_view code);
// The key position of a W3C key code on a PC keyboard: its Linux input event
// code and its XKB key name. The X back end presses that key, so the host's
// own layout gives the character. The same codes as the macOS table.
struct KeyPosition {
  uint16_t evdev = 0;
  std::string_view xkb;
  bool operator==(const KeyPosition&) const = default;
};
std::optional<KeyPosition> XKeyPosition(std::string_view code);
// The modifier flag a key changes (0 for other keys).
uint32_t ModifierMask(std::string_view code);

inline constexpr uint32_t kFlagCapsLock = 0x10000;
inline constexpr uint32_t kFlagShift = 0x20000;
inline constexpr uint32_t kFlagControl = 0x40000;
inline constexpr uint32_t kFlagOption = 0x80000;
inline constexpr uint32_t kFlagCommand = 0x100000;

// System event types and buttons of the posted mouse events (the macOS
// numbers; the X back end maps them).
enum MouseType : int {
  LeftDown = 1, LeftUp = 2, RightDown = 3, RightUp = 4, MouseMoved = 5, LeftDragged = 6, RightDragged = 7,
  OtherDown = 25, OtherUp = 26, OtherDragged = 27,
};
enum SystemButton : int { ButtonLeft = 0, ButtonRight = 1, ButtonCentre = 2 };

// Events to post. Points are global display points.
struct MouseEvent {
  int type = MouseMoved;
  double x = 0, y = 0;
  int button = ButtonLeft;
  int64_t clickState = 0;  // set when above 0
  int64_t dx = 0, dy = 0;  // set when not 0
  uint32_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};
struct MoveByEvent {  // at the current pointer location plus the deltas
  int type = MouseMoved;
  double dx = 0, dy = 0;
  int button = ButtonLeft;
  uint32_t flags = 0;
  bool operator==(const MoveByEvent&) const = default;
};
struct KeyEvent {
  std::string code;  // the W3C code (the X back end maps it)
  uint16_t macKey = 0;
  bool down = false;
  bool modifier = false;
  uint32_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};
struct ScrollEvent {  // pixels; positive vertical scrolls up
  int64_t vertical = 0, horizontal = 0;
  uint32_t flags = 0;
  bool operator==(const ScrollEvent&) const = default;
};
using PostedEvent = std::variant<MouseEvent, MoveByEvent, KeyEvent, ScrollEvent>;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// A viewer's fractions (clamped to 0..1) on a monitor: 1 reaches the last
// pixel row and column, never the next monitor.
Point MapPoint(const Rect& bounds, double fx, double fy);

// The input state of the process: one lock, kept across sessions.
class Injector {
 public:
  explicit Injector(const clock::Clock& clk) : clk_(clk) {}

  // One admitted viewer message. `rect` places the pointer (the main display
  // without one); `cursor` is the current pointer location, read for events
  // that act there (ev.stay).
  std::vector<PostedEvent> Inject(const std::optional<Rect>& rect, const Rect& mainBounds, Point cursor,
                                  const InputEvent& ev) QM_EXCLUDES(mu_);

  uint32_t Flags() const QM_EXCLUDES(mu_);
  // The viewer buttons (0..2) still held.
  std::vector<int> HeldButtons() const QM_EXCLUDES(mu_);

 private:
  struct Drag {
    int type;
    int button;
  };
  Drag dragLocked() const QM_REQUIRES(mu_);

  const clock::Clock& clk_;
  mutable task::Mutex mu_;
  uint32_t flags_ QM_GUARDED_BY(mu_) = 0;
  bool held_[3] QM_GUARDED_BY(mu_) = {false, false, false};
  clock::MonoTime lastPress_ QM_GUARDED_BY(mu_){};
  int lastButton_ QM_GUARDED_BY(mu_) = -1;
  Point lastPressAt_ QM_GUARDED_BY(mu_);
  int64_t clicks_ QM_GUARDED_BY(mu_) = 0;
  int64_t pressCount_ QM_GUARDED_BY(mu_) = 1;
  std::optional<Point> lastMove_ QM_GUARDED_BY(mu_);
};

// A viewer that is not an Apple machine (its OS text, in any letter case, is
// not "ios", "macos" or "darwin") on a macOS host: its Control reaches the
// Mac as Command and its Meta as Control.
bool AppleViewer(std::string_view viewerOS);
std::string HostKey(std::string_view code, std::string_view viewerOS);

// The lone Meta tap of such a viewer becomes Command-Space; owned by the
// session's reader, which calls See with the code as the viewer sent it.
class MetaTap {
 public:
  std::vector<InputEvent> See(std::string_view code, bool down, std::string_view viewerOS);

 private:
  bool armed_ = false;
};

}  // namespace qm::remote
