#include "desktop/remote/input.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

namespace qm::remote {

namespace {

struct KeyRow {
  std::string_view code;
  uint16_t mac;         // ANSI virtual key code
  uint16_t evdev;       // Linux input event code of the same position
  std::string_view xkb; // XKB key name of that position
};

// The key positions, never characters: the host's own keyboard layout decides
// what a key types. "PrintScreen", "ScrollLock" and "Pause" land on F13, F14
// and F15 of a Mac, "Insert" on Help and "NumLock" on the keypad's Clear key.
constexpr std::array<KeyRow, 106> kKeys{{
    {"KeyA", 0, 30, "AC01"}, {"KeyS", 1, 31, "AC02"},
    {"KeyD", 2, 32, "AC03"}, {"KeyF", 3, 33, "AC04"},
    {"KeyH", 4, 35, "AC06"}, {"KeyG", 5, 34, "AC05"},
    {"KeyZ", 6, 44, "AB01"}, {"KeyX", 7, 45, "AB02"},
    {"KeyC", 8, 46, "AB03"}, {"KeyV", 9, 47, "AB04"},
    {"IntlBackslash", 10, 86, "LSGT"}, {"KeyB", 11, 48, "AB05"},
    {"KeyQ", 12, 16, "AD01"}, {"KeyW", 13, 17, "AD02"},
    {"KeyE", 14, 18, "AD03"}, {"KeyR", 15, 19, "AD04"},
    {"KeyY", 16, 21, "AD06"}, {"KeyT", 17, 20, "AD05"},
    {"Digit1", 18, 2, "AE01"}, {"Digit2", 19, 3, "AE02"},
    {"Digit3", 20, 4, "AE03"}, {"Digit4", 21, 5, "AE04"},
    {"Digit6", 22, 7, "AE06"}, {"Digit5", 23, 6, "AE05"},
    {"Equal", 24, 13, "AE12"}, {"Digit9", 25, 10, "AE09"},
    {"Digit7", 26, 8, "AE07"}, {"Minus", 27, 12, "AE11"},
    {"Digit8", 28, 9, "AE08"}, {"Digit0", 29, 11, "AE10"},
    {"BracketRight", 30, 27, "AD12"}, {"KeyO", 31, 24, "AD09"},
    {"KeyU", 32, 22, "AD07"}, {"BracketLeft", 33, 26, "AD11"},
    {"KeyI", 34, 23, "AD08"}, {"KeyP", 35, 25, "AD10"},
    {"Enter", 36, 28, "RTRN"}, {"KeyL", 37, 38, "AC09"},
    {"KeyJ", 38, 36, "AC07"}, {"Quote", 39, 40, "AC11"},
    {"KeyK", 40, 37, "AC08"}, {"Semicolon", 41, 39, "AC10"},
    {"Backslash", 42, 43, "BKSL"}, {"Comma", 43, 51, "AB08"},
    {"Slash", 44, 53, "AB10"}, {"KeyN", 45, 49, "AB06"},
    {"KeyM", 46, 50, "AB07"}, {"Period", 47, 52, "AB09"},
    {"Tab", 48, 15, "TAB"}, {"Space", 49, 57, "SPCE"},
    {"Backquote", 50, 41, "TLDE"}, {"Backspace", 51, 14, "BKSP"},
    {"Escape", 53, 1, "ESC"}, {"MetaRight", 54, 126, "RWIN"},
    {"MetaLeft", 55, 125, "LWIN"}, {"ShiftLeft", 56, 42, "LFSH"},
    {"CapsLock", 57, 58, "CAPS"}, {"AltLeft", 58, 56, "LALT"},
    {"ControlLeft", 59, 29, "LCTL"}, {"ShiftRight", 60, 54, "RTSH"},
    {"AltRight", 61, 100, "RALT"}, {"ControlRight", 62, 97, "RCTL"},
    {"NumpadDecimal", 65, 83, "KPDL"}, {"NumpadMultiply", 67, 55, "KPMU"},
    {"NumpadAdd", 69, 78, "KPAD"}, {"NumLock", 71, 69, "NMLK"},
    {"NumpadDivide", 75, 98, "KPDV"}, {"NumpadEnter", 76, 96, "KPEN"},
    {"NumpadSubtract", 78, 74, "KPSU"}, {"NumpadEqual", 81, 117, "KPEQ"},
    {"Numpad0", 82, 82, "KP0"}, {"Numpad1", 83, 79, "KP1"},
    {"Numpad2", 84, 80, "KP2"}, {"Numpad3", 85, 81, "KP3"},
    {"Numpad4", 86, 75, "KP4"}, {"Numpad5", 87, 76, "KP5"},
    {"Numpad6", 88, 77, "KP6"}, {"Numpad7", 89, 71, "KP7"},
    {"Numpad8", 91, 72, "KP8"}, {"Numpad9", 92, 73, "KP9"},
    {"F5", 96, 63, "FK05"}, {"F6", 97, 64, "FK06"},
    {"F7", 98, 65, "FK07"}, {"F3", 99, 61, "FK03"},
    {"F8", 100, 66, "FK08"}, {"F9", 101, 67, "FK09"},
    {"F11", 103, 87, "FK11"}, {"PrintScreen", 105, 99, "PRSC"},
    {"ScrollLock", 107, 70, "SCLK"}, {"F10", 109, 68, "FK10"},
    {"ContextMenu", 110, 127, "COMP"}, {"F12", 111, 88, "FK12"},
    {"Pause", 113, 119, "PAUS"}, {"Insert", 114, 110, "INS"},
    {"Home", 115, 102, "HOME"}, {"PageUp", 116, 104, "PGUP"},
    {"Delete", 117, 111, "DELE"}, {"F4", 118, 62, "FK04"},
    {"End", 119, 107, "END"}, {"F2", 120, 60, "FK02"},
    {"PageDown", 121, 109, "PGDN"}, {"F1", 122, 59, "FK01"},
    {"ArrowLeft", 123, 105, "LEFT"}, {"ArrowRight", 124, 106, "RGHT"},
    {"ArrowDown", 125, 108, "DOWN"}, {"ArrowUp", 126, 103, "UP"},
}};

const KeyRow* findKey(std::string_view code) {
  for (const auto& row : kKeys) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

constexpr auto kDoubleClickTime = std::chrono::milliseconds(500);
constexpr double kDoubleClickDistance = 5;
constexpr double kMaxRelative = 4000;

// Rounds to the nearest whole number, halves away from zero.
int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

std::optional<uint16_t> MacKeyCode(std::string_view code) {
  const KeyRow* row = findKey(code);
  if (row == nullptr) return std::nullopt;
  return row->mac;
}

std::optional<KeyPosition> XKeyPosition(std::string_view code) {
  const KeyRow* row = findKey(code);
  if (row == nullptr) return std::nullopt;
  return KeyPosition{row->evdev, row->xkb};
}

uint32_t ModifierMask(std::string_view code) {
  if (code == "ShiftLeft" || code == "ShiftRight") return kFlagShift;
  if (code == "ControlLeft" || code == "ControlRight") return kFlagControl;
  if (code == "AltLeft" || code == "AltRight") return kFlagOption;
  if (code == "MetaLeft" || code == "MetaRight") return kFlagCommand;
  if (code == "CapsLock") return kFlagCapsLock;
  return 0;
}

Point MapPoint(const Rect& b, double fx, double fy) {
  fx = std::clamp(std::isnan(fx) ? 0.0 : fx, 0.0, 1.0);
  fy = std::clamp(std::isnan(fy) ? 0.0 : fy, 0.0, 1.0);
  return {b.x + (b.w - 1) * fx, b.y + (b.h - 1) * fy};
}

Injector::Drag Injector::dragLocked() const {
  if (held_[0]) return {LeftDragged, ButtonLeft};
  if (held_[2]) return {RightDragged, ButtonRight};
  if (held_[1]) return {OtherDragged, ButtonCentre};
  return {MouseMoved, ButtonLeft};
}

std::vector<PostedEvent> Injector::Inject(const std::optional<Rect>& rect, const Rect& mainBounds, Point cursor,
                                          const InputEvent& ev) {
  const Rect b = rect.value_or(mainBounds);
  const Point p = MapPoint(b, ev.x, ev.y);
  task::MutexLock lock(mu_);
  std::vector<PostedEvent> out;
  if (ev.t == "key") {
    const KeyRow* row = findKey(ev.code);
    if (row == nullptr) return out;
    const uint32_t mask = ModifierMask(ev.code);
    if (mask == kFlagCapsLock) {
      if (ev.down) flags_ ^= mask;
    } else if (mask != 0) {
      flags_ = ev.down ? (flags_ | mask) : (flags_ & ~mask);
    }
    out.push_back(KeyEvent{std::string(ev.code), row->mac, ev.down, mask != 0, flags_});
  } else if (ev.t == "rel") {
    if (ev.dx == 0 && ev.dy == 0) return out;
    auto d = dragLocked();
    auto clampRel = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -kMaxRelative, kMaxRelative); };
    out.push_back(MoveByEvent{d.type, clampRel(ev.dx), clampRel(ev.dy), d.button, flags_});
  } else if (ev.t == "down" || ev.t == "up") {
    if (ev.b < 0 || ev.b > 2) return out;
    const Point at = ev.stay ? cursor : p;
    const bool down = ev.t == "down";
    if (down) {
      const auto now = clk_.MonoNow();
      if (ev.b == lastButton_ && now - lastPress_ < kDoubleClickTime &&
          std::abs(at.x - lastPressAt_.x) < kDoubleClickDistance &&
          std::abs(at.y - lastPressAt_.y) < kDoubleClickDistance) {
        ++clicks_;
      } else {
        clicks_ = 1;
      }
      lastPress_ = now;
      lastButton_ = ev.b;
      lastPressAt_ = at;
      pressCount_ = clicks_;
    }
    held_[ev.b] = down;
    static constexpr int types[3][2] = {{LeftUp, LeftDown}, {OtherUp, OtherDown}, {RightUp, RightDown}};
    static constexpr int buttons[3] = {ButtonLeft, ButtonCentre, ButtonRight};
    out.push_back(MouseEvent{types[ev.b][down ? 1 : 0], at.x, at.y, buttons[ev.b], std::max<int64_t>(pressCount_, 1),
                             0, 0, flags_});
  } else if (ev.t == "move") {
    auto d = dragLocked();
    int64_t dx = 0, dy = 0;
    if (lastMove_) {
      dx = roundAway(p.x - lastMove_->x);
      dy = roundAway(p.y - lastMove_->y);
    }
    lastMove_ = p;
    if (dx == 0 && dy == 0) {
      // A pointer held at a monitor's edge keeps reporting motion toward it.
      dx = p.x >= b.x + b.w - 1 ? 2 : (p.x <= b.x ? -2 : 0);
      dy = p.y >= b.y + b.h - 1 ? 2 : (p.y <= b.y ? -2 : 0);
    }
    out.push_back(MouseEvent{d.type, p.x, p.y, d.button, 0, dx, dy, flags_});
  } else if (ev.t == "wheel") {
    auto cut = [](double v) { return std::isfinite(v) ? static_cast<int64_t>(std::trunc(std::clamp(-v / 1.2, -1e9, 1e9))) : 0; };
    out.push_back(ScrollEvent{cut(ev.dy), cut(ev.dx), flags_});
  }
  return out;
}

uint32_t Injector::Flags() const {
  task::MutexLock lock(mu_);
  return flags_;
}

std::vector<int> Injector::HeldButtons() const {
  task::MutexLock lock(mu_);
  std::vector<int> held;
  for (int b = 0; b < 3; ++b) {
    if (held_[b]) held.push_back(b);
  }
  return held;
}

bool AppleViewer(std::string_view viewerOS) {
  std::string os(viewerOS);
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
  return os == "ios" || os == "macos" || os == "darwin";
}

std::string HostKey(std::string_view code, std::string_view viewerOS) {
  if (AppleViewer(viewerOS)) return std::string(code);
  if (code == "MetaLeft") return "ControlLeft";
  if (code == "ControlLeft") return "MetaLeft";
  if (code == "MetaRight") return "ControlRight";
  if (code == "ControlRight") return "MetaRight";
  return std::string(code);
}

std::vector<InputEvent> MetaTap::See(std::string_view code, bool down, std::string_view viewerOS) {
  if (AppleViewer(viewerOS)) return {};
  const bool meta = code == "MetaLeft" || code == "MetaRight";
  if (down) {
    armed_ = meta;
    return {};
  }
  if (!meta || !armed_) return {};
  armed_ = false;
  auto key = [](std::string_view c, bool d) {
    InputEvent ev;
    ev.t = "key";
    ev.code = std::string(c);
    ev.down = d;
    ev.raw = true;
    return ev;
  };
  return {key("MetaLeft", true), key("Space", true), key("Space", false), key("MetaLeft", false)};
}

}  // namespace qm::remote
