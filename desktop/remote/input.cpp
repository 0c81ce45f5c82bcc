#include "desktop/remote/input.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

namespace qm::remote {

namespace {

struct KeyRow {
  std::string_view code;
  uint16_t mac;     // ANSI virtual key code
  uint32_t keysym;  // US-layout symbol of the same position
};

// "PrintScreen", "ScrollLock" and "Pause" land on F13, F14 and F15 of a Mac,
// "Insert" on Help and "NumLock" on the keypad's Clear key.
constexpr std::array<KeyRow, 106> kKeys{{
    {"KeyA", 0, XK_a},           {"KeyS", 1, XK_s},
    {"KeyD", 2, XK_d},           {"KeyF", 3, XK_f},
    {"KeyH", 4, XK_h},           {"KeyG", 5, XK_g},
    {"KeyZ", 6, XK_z},           {"KeyX", 7, XK_x},
    {"KeyC", 8, XK_c},           {"KeyV", 9, XK_v},
    {"IntlBackslash", 10, XK_less}, {"KeyB", 11, XK_b},
    {"KeyQ", 12, XK_q},          {"KeyW", 13, XK_w},
    {"KeyE", 14, XK_e},          {"KeyR", 15, XK_r},
    {"KeyY", 16, XK_y},          {"KeyT", 17, XK_t},
    {"Digit1", 18, XK_1},        {"Digit2", 19, XK_2},
    {"Digit3", 20, XK_3},        {"Digit4", 21, XK_4},
    {"Digit6", 22, XK_6},        {"Digit5", 23, XK_5},
    {"Equal", 24, XK_equal},     {"Digit9", 25, XK_9},
    {"Digit7", 26, XK_7},        {"Minus", 27, XK_minus},
    {"Digit8", 28, XK_8},        {"Digit0", 29, XK_0},
    {"BracketRight", 30, XK_bracketright}, {"KeyO", 31, XK_o},
    {"KeyU", 32, XK_u},          {"BracketLeft", 33, XK_bracketleft},
    {"KeyI", 34, XK_i},          {"KeyP", 35, XK_p},
    {"Enter", 36, XK_Return},    {"KeyL", 37, XK_l},
    {"KeyJ", 38, XK_j},          {"Quote", 39, XK_apostrophe},
    {"KeyK", 40, XK_k},          {"Semicolon", 41, XK_semicolon},
    {"Backslash", 42, XK_backslash}, {"Comma", 43, XK_comma},
    {"Slash", 44, XK_slash},     {"KeyN", 45, XK_n},
    {"KeyM", 46, XK_m},          {"Period", 47, XK_period},
    {"Tab", 48, XK_Tab},         {"Space", 49, XK_space},
    {"Backquote", 50, XK_grave}, {"Backspace", 51, XK_BackSpace},
    {"Escape", 53, XK_Escape},   {"MetaRight", 54, XK_Super_R},
    {"MetaLeft", 55, XK_Super_L}, {"ShiftLeft", 56, XK_Shift_L},
    {"CapsLock", 57, XK_Caps_Lock}, {"AltLeft", 58, XK_Alt_L},
    {"ControlLeft", 59, XK_Control_L}, {"ShiftRight", 60, XK_Shift_R},
    {"AltRight", 61, XK_Alt_R},  {"ControlRight", 62, XK_Control_R},
    {"NumpadDecimal", 65, XK_KP_Decimal}, {"NumpadMultiply", 67, XK_KP_Multiply},
    {"NumpadAdd", 69, XK_KP_Add}, {"NumLock", 71, XK_Num_Lock},
    {"NumpadDivide", 75, XK_KP_Divide}, {"NumpadEnter", 76, XK_KP_Enter},
    {"NumpadSubtract", 78, XK_KP_Subtract}, {"NumpadEqual", 81, XK_KP_Equal},
    {"Numpad0", 82, XK_KP_0},    {"Numpad1", 83, XK_KP_1},
    {"Numpad2", 84, XK_KP_2},    {"Numpad3", 85, XK_KP_3},
    {"Numpad4", 86, XK_KP_4},    {"Numpad5", 87, XK_KP_5},
    {"Numpad6", 88, XK_KP_6},    {"Numpad7", 89, XK_KP_7},
    {"Numpad8", 91, XK_KP_8},    {"Numpad9", 92, XK_KP_9},
    {"F5", 96, XK_F5},           {"F6", 97, XK_F6},
    {"F7", 98, XK_F7},           {"F3", 99, XK_F3},
    {"F8", 100, XK_F8},          {"F9", 101, XK_F9},
    {"F11", 103, XK_F11},        {"PrintScreen", 105, XK_Print},
    {"ScrollLock", 107, XK_Scroll_Lock}, {"F10", 109, XK_F10},
    {"ContextMenu", 110, XK_Menu}, {"F12", 111, XK_F12},
    {"Pause", 113, XK_Pause},    {"Insert", 114, XK_Insert},
    {"Home", 115, XK_Home},      {"PageUp", 116, XK_Page_Up},
    {"Delete", 117, XK_Delete},  {"F4", 118, XK_F4},
    {"End", 119, XK_End},        {"F2", 120, XK_F2},
    {"PageDown", 121, XK_Page_Down}, {"F1", 122, XK_F1},
    {"ArrowLeft", 123, XK_Left}, {"ArrowRight", 124, XK_Right},
    {"ArrowDown", 125, XK_Down}, {"ArrowUp", 126, XK_Up},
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

std::optional<uint32_t> XKeysym(std::string_view code) {
  const KeyRow* row = findKey(code);
  if (row == nullptr) return std::nullopt;
  return row->keysym;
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
