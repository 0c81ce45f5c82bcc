#include "desktop/remote/x11/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <variant>

#include "desktop/capture/x11.h"
#include "internal/text/text.h"

namespace qm::remote {

namespace {

constexpr std::size_t kMaxSpares = 8;

unsigned xButton(int systemButton) {
  switch (systemButton) {
    case ButtonRight: return 3;
    case ButtonCentre: return 2;
    default: return 1;
  }
}

bool isPress(int type) { return type == LeftDown || type == RightDown || type == OtherDown; }
bool isRelease(int type) { return type == LeftUp || type == RightUp || type == OtherUp; }

// The keysym of a character: Latin-1 keysyms are the code points, the rest
// of Unicode sits at 0x1000000 + the code point.
KeySym runeKeysym(char32_t r) {
  if (r == '\n' || r == '\r') return XK_Return;
  if (r == '\t') return XK_Tab;
  if ((r >= 0x20 && r <= 0x7e) || (r >= 0xa0 && r <= 0xff)) return r;
  return 0x1000000 + r;
}

}  // namespace

WheelClicks WheelAccumulator::Add(int64_t vertical, int64_t horizontal) {
  auto take = [](double& acc, int64_t px, int& pos, int& neg) {
    if (px == 0) return;
    if ((acc > 0 && px < 0) || (acc < 0 && px > 0)) acc = 0;  // a new direction starts afresh
    acc += double(px);
    const double clicks = std::trunc(acc / kPixelsPerClick);
    acc -= clicks * kPixelsPerClick;
    const int n = int(std::min(std::abs(clicks), 1000.0));
    (clicks > 0 ? pos : neg) += n;
  };
  WheelClicks c;
  take(v_, vertical, c.up, c.down);
  take(h_, horizontal, c.left, c.right);
  return c;
}

struct XTestInput::Impl {
  ::Display* dpy = nullptr;
  std::vector<KeyCode> spares;
  std::map<KeyCode, KeySym> borrowed;  // spare key code -> the keysym it carries now
  std::size_t nextSpare = 0;
  std::set<KeyCode> downKeys;
  std::map<std::string, KeyCode, std::less<>> pressed;  // W3C code -> the key code it went down with
  std::set<unsigned> downButtons;
  WheelAccumulator wheel;
  Point origin;

  ~Impl() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  std::vector<Display> displays() {
    std::vector<Display> out;
    origin = {};
    for (const auto& m : capture::ToDisplays(capture::ReadMonitors(dpy))) {
      if (m.display.main) origin = {double(m.root.x), double(m.root.y)};
      out.push_back(m.display);
    }
    return out;
  }

  void findSpares() {
    int minKey = 0, maxKey = 0, per = 0;
    XDisplayKeycodes(dpy, &minKey, &maxKey);
    KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minKey), maxKey - minKey + 1, &per);
    if (map == nullptr) return;
    // From the top: the high key codes are the ones no keyboard sends.
    for (int kc = maxKey; kc >= minKey && spares.size() < kMaxSpares; --kc) {
      bool empty = true;
      for (int j = 0; j < per && empty; ++j) empty = map[(kc - minKey) * per + j] == NoSymbol;
      if (empty) spares.push_back(KeyCode(kc));
    }
    XFree(map);
  }

  // A spare key code made to carry ks for now; 0 when none is free.
  KeyCode borrow(KeySym ks) {
    for (const auto& [kc, sym] : borrowed) {
      if (sym == ks) return kc;
    }
    for (std::size_t tries = 0; tries < spares.size(); ++tries) {
      KeyCode kc = spares[nextSpare++ % spares.size()];
      if (downKeys.count(kc) != 0) continue;
      KeySym syms[2] = {ks, ks};
      XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
      XSync(dpy, False);
      borrowed[kc] = ks;
      return kc;
    }
    return 0;
  }

  void giveBack() {
    for (const auto& [kc, sym] : borrowed) {
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(dpy, kc, 1, none, 1);
    }
    borrowed.clear();
    XSync(dpy, False);
  }

  // The key code of a key position in the server's keymap now: the key of
  // that XKB name (or of an alias of it), else the evdev code + 8 (the key
  // codes of X servers on Linux); 0 when neither is a key of this keyboard.
  KeyCode positionCode(const KeyPosition& pos) {
    int minKey = 0, maxKey = 0;
    XDisplayKeycodes(dpy, &minKey, &maxKey);
    auto named = [](const char (&name)[XkbKeyNameLength], std::string_view want) {
      return std::string_view(name, strnlen(name, XkbKeyNameLength)) == want;
    };
    KeyCode found = 0;
    if (XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd)) {
      if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names != nullptr) {
        std::string_view want = pos.xkb;
        for (int i = 0; i < xkb->names->num_key_aliases && xkb->names->key_aliases != nullptr; ++i) {
          if (named(xkb->names->key_aliases[i].alias, want)) {
            want = std::string_view(xkb->names->key_aliases[i].real,
                                    strnlen(xkb->names->key_aliases[i].real, XkbKeyNameLength));
          }
        }
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && found == 0 && xkb->names->keys != nullptr; ++kc) {
          if (named(xkb->names->keys[kc].name, want)) found = KeyCode(kc);
        }
      }
      XkbFreeKeyboard(xkb, 0, True);
    }
    if (found != 0) return found;
    const int evdev = pos.evdev + 8;
    return evdev >= minKey && evdev <= maxKey ? KeyCode(evdev) : 0;
  }

  template <class T>
  static void track(std::set<T>& held, T v, bool down) {
    if (down) {
      held.insert(v);
    } else {
      held.erase(v);
    }
  }

  void key(KeyCode kc, bool down) {
    if (kc == 0) return;
    XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime);
    track(downKeys, kc, down);
  }

  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(dpy, b, down ? True : False, CurrentTime);
    track(downButtons, b, down);
  }

  void moveTo(double x, double y) {
    XTestFakeMotionEvent(dpy, -1, int(std::lround(x + origin.x)), int(std::lround(y + origin.y)), CurrentTime);
  }

  void post(const PostedEvent& pe) {
    if (const auto* m = std::get_if<MouseEvent>(&pe)) {
      displays();  // the main display may have changed since: its corner is the origin of m's point
      moveTo(m->x, m->y);
      if (isPress(m->type) || isRelease(m->type)) button(xButton(m->button), isPress(m->type));
    } else if (const auto* r = std::get_if<MoveByEvent>(&pe)) {
      XTestFakeRelativeMotionEvent(dpy, int(std::lround(r->dx)), int(std::lround(r->dy)), CurrentTime);
    } else if (const auto* k = std::get_if<KeyEvent>(&pe)) {
      // A key goes up under the key code it went down with, though the
      // keymap may have changed in between.
      KeyCode kc = 0;
      if (auto it = pressed.find(k->code); it != pressed.end()) {
        kc = it->second;
        if (!k->down) pressed.erase(it);
      }
      if (kc == 0) {
        auto pos = XKeyPosition(k->code);
        if (!pos) return;
        kc = positionCode(*pos);
        if (kc != 0 && k->down) pressed[k->code] = kc;
      }
      key(kc, k->down);
    } else if (const auto* s = std::get_if<ScrollEvent>(&pe)) {
      const WheelClicks c = wheel.Add(s->vertical, s->horizontal);
      const std::pair<unsigned, int> clicks[] = {{4, c.up}, {5, c.down}, {6, c.left}, {7, c.right}};
      for (auto [b, n] : clicks) {
        for (int i = 0; i < n; ++i) {
          XTestFakeButtonEvent(dpy, b, True, CurrentTime);
          XTestFakeButtonEvent(dpy, b, False, CurrentTime);
        }
      }
    }
    XFlush(dpy);
  }

  void type(std::string_view s) {
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    for (std::size_t i = 0; i < s.size();) {
      char32_t r = 0;
      std::size_t n = text::DecodeRune(s, i, r);
      if (n == 0) {
        ++i;
        continue;
      }
      i += n;
      const KeySym ks = runeKeysym(r);
      KeyCode kc = XKeysymToKeycode(dpy, ks);
      bool shifted = false;
      if (kc != 0 && borrowed.count(kc) == 0) {
        if (XkbKeycodeToKeysym(dpy, kc, 0, 0) == ks) {
        } else if (shift != 0 && XkbKeycodeToKeysym(dpy, kc, 0, 1) == ks) {
          shifted = true;
        } else {
          kc = 0;  // on another level (AltGr...): a borrowed key is simpler
        }
      } else {
        kc = 0;
      }
      if (kc == 0) kc = borrow(ks);
      if (kc == 0) continue;
      if (shifted) key(shift, true);
      key(kc, true);
      key(kc, false);
      if (shifted) key(shift, false);
      XSync(dpy, False);
    }
  }

  void releaseAll() {
    for (KeyCode kc : std::set<KeyCode>(downKeys)) key(kc, false);
    pressed.clear();
    for (unsigned b : std::set<unsigned>(downButtons)) button(b, false);
    XSync(dpy, False);
    giveBack();
  }
};

errors::Expected<std::unique_ptr<XTestInput>> XTestInput::Open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (impl->dpy == nullptr) return errors::Fail("open X display {:?}", display);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->dpy, &ev, &err, &major, &minor)) {
    return errors::Fail("the X server has no XTest extension");
  }
  // The server ignores XTest input while another client holds a server grab;
  // this connection must never be held back by one.
  XTestGrabControl(impl->dpy, True);
  impl->findSpares();
  impl->displays();
  return std::unique_ptr<XTestInput>(new XTestInput(std::move(impl)));
}

XTestInput::XTestInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XTestInput::~XTestInput() {
  task::MutexLock lock(mu_);
  impl_->releaseAll();
}

void XTestInput::Post(const PostedEvent& ev) {
  task::MutexLock lock(mu_);
  impl_->post(ev);
}

Point XTestInput::CursorAt() {
  task::MutexLock lock(mu_);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->dpy, DefaultRootWindow(impl_->dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx - impl_->origin.x, ry - impl_->origin.y};
}

std::vector<Display> XTestInput::Displays() {
  task::MutexLock lock(mu_);
  return impl_->displays();
}

Rect XTestInput::MainBounds() {
  task::MutexLock lock(mu_);
  for (const auto& d : impl_->displays()) {
    if (d.main) return d.bounds;
  }
  return {};
}

void XTestInput::TypeText(std::string_view utf8) {
  task::MutexLock lock(mu_);
  impl_->type(utf8);
}

void XTestInput::ReleaseAll() {
  task::MutexLock lock(mu_);
  impl_->releaseAll();
}

}  // namespace qm::remote
