#include "desktop/remote/x11/xtest_input.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/remote/viewer_events_test.h"
#include "desktop/remote/x11/xvfb_test.h"
#include "internal/clock/clock.h"

namespace qm::remote {

void PrintTo(const Display& d, std::ostream* os) {
  *os << "{" << d.bounds.x << "," << d.bounds.y << " " << d.bounds.w << "x" << d.bounds.h << (d.main ? " main" : "")
      << " id " << d.id << "}";
}

namespace {

TEST(WheelAccumulator, ANotchIsOneClickAndSmallDeltasAddUp) {
  WheelAccumulator w;
  EXPECT_EQ(w.Add(-100, 0), (WheelClicks{0, 1, 0, 0})) << "a viewer's dy 120 scrolls down one click";
  EXPECT_EQ(w.Add(250, 0), (WheelClicks{2, 0, 0, 0}));
  EXPECT_EQ(w.Add(40, 0), (WheelClicks{0, 0, 0, 0}));
  EXPECT_EQ(w.Add(10, 0), (WheelClicks{1, 0, 0, 0})) << "50 left over from 250, and 50 more";
  EXPECT_EQ(w.Add(-60, 0), (WheelClicks{0, 0, 0, 0}));
  EXPECT_EQ(w.Add(-60, 0), (WheelClicks{0, 1, 0, 0})) << "a turn starts afresh";
  EXPECT_EQ(w.Add(0, -300), (WheelClicks{0, 0, 0, 3}));
  EXPECT_EQ(w.Add(0, 100), (WheelClicks{0, 0, 1, 0}));
}

struct XInputRig {
  xtest::Xvfb x{3200, 1080};
  std::unique_ptr<xtest::EventLog> log;
  std::unique_ptr<XTestInput> in;
  clock::FakeClock clk;
  Injector state{clk};
  std::vector<Display> displays;

  bool start() {
    if (!x.ok()) return false;
    log = std::make_unique<xtest::EventLog>(x.name());
    if (!log->ok()) return false;
    // A left monitor A and the primary monitor B on its right.
    x.screen().SetMonitors({{0, 0, 1920, 1080, "A"}, {1920, 0, 1280, 1024, "B"}}, 1);
    auto opened = XTestInput::Open(x.name());
    if (!opened) return false;
    in = std::move(*opened);
    displays = in->Displays();
    return true;
  }
  void send(const std::optional<Rect>& r, InputEvent ev) { Deliver(state, *in, r, ev); }
};

using namespace viewerevents;

TEST(XTestInput, ViewerInputArrivesOnTheRightMonitor) {
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  XInputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb with two monitors";
  // Xvfb's own output may keep a monitor beside A and B.
  auto bounds = [&](const char* name) {
    const uint32_t id = uint32_t(XInternAtom(rig.log->display(), name, False));
    for (const auto& d : rig.displays) {
      if (d.id == id) return std::optional<Display>(d);
    }
    return std::optional<Display>();
  };
  ASSERT_TRUE(bounds("A") && bounds("B")) << ::testing::PrintToString(rig.displays);
  ASSERT_TRUE(bounds("B")->main);
  const Rect a = bounds("A")->bounds, b = bounds("B")->bounds;
  EXPECT_EQ(a, (Rect{-1920, 0, 1920, 1080}));
  EXPECT_EQ(b, (Rect{0, 0, 1280, 1024}));
  EXPECT_EQ(rig.in->MainBounds(), b);
  auto& log = *rig.log;

  auto motionAt = [](int x, int y) {
    return [x, y](const XEvent& e) { return e.type == MotionNotify && e.xmotion.x_root == x && e.xmotion.y_root == y; };
  };
  // The far corner of A is its last pixel, not B's first.
  rig.send(a, at("move", 1, 1));
  EXPECT_TRUE(log.WaitFor(motionAt(1919, 1079)));
  EXPECT_EQ(rig.in->CursorAt(), (Point{-1, 1079}));
  // Without a stream rectangle the main display is meant.
  rig.send(std::nullopt, at("move", 0, 0));
  EXPECT_TRUE(log.WaitFor(motionAt(1920, 0)));

  // A click on B, then a drag to its middle.
  rig.send(b, at("down", 0.25, 0.25));
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == ButtonPress; }));
  EXPECT_EQ(log.events().back().xbutton.button, 1u);
  EXPECT_EQ(log.events().back().xbutton.x_root, 1920 + 320);
  EXPECT_EQ(log.events().back().xbutton.y_root, 256);
  rig.send(b, at("move", 0.5, 0.5));
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == MotionNotify && e.xmotion.x_root == 1920 + 640; }));
  EXPECT_TRUE(log.events().back().xmotion.state & Button1Mask) << "the move is a drag";
  rig.send(b, at("up", 0.5, 0.5));
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == ButtonRelease; }));
  EXPECT_EQ(log.events().back().xbutton.x_root, 1920 + 640);

  // The right button is X's button 3, the middle one button 2.
  rig.send(a, at("down", 0.5, 0.5, 2));
  rig.send(a, at("up", 0.5, 0.5, 2));
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == ButtonRelease; }));
  EXPECT_EQ(log.events().back().xbutton.button, 3u);
  EXPECT_EQ(log.events().back().xbutton.x_root, 960);
  rig.send(a, at("down", 0.5, 0.5, 1));
  rig.send(a, at("up", 0.5, 0.5, 1));
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == ButtonRelease; }));
  EXPECT_EQ(log.events().back().xbutton.button, 2u);

  // Wheel: one notch down, one up, one to the right.
  log.events().clear();
  for (auto [dx, dy] : {std::pair{0.0, 120.0}, {0.0, -120.0}, {120.0, 0.0}}) {
    InputEvent w;
    w.t = "wheel";
    w.dx = dx;
    w.dy = dy;
    rig.send(b, w);
  }
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == ButtonRelease && e.xbutton.button == 7; }));
  std::vector<unsigned> wheel;
  for (const auto& e : log.events()) {
    if (e.type == ButtonPress) wheel.push_back(e.xbutton.button);
  }
  EXPECT_EQ(wheel, (std::vector<unsigned>{5, 4, 7}));

  // Shift held over a key gives the capital; relative motion moves from the pointer.
  rig.send(std::nullopt, key("ShiftLeft", true));
  rig.send(std::nullopt, key("KeyA", true));
  rig.send(std::nullopt, key("KeyA", false));
  rig.send(std::nullopt, key("ShiftLeft", false));
  ASSERT_TRUE(log.WaitFor([&](const XEvent& e) { return e.type == KeyRelease && log.Keysym(e) == XK_Shift_L; }));
  KeySym pressed = NoSymbol;
  for (const auto& e : log.events()) {
    if (e.type == KeyPress && (e.xkey.state & ShiftMask)) pressed = log.Keysym(e);
  }
  EXPECT_EQ(pressed, KeySym(XK_A));
  InputEvent rel;
  rel.t = "rel";
  rel.dx = -10;
  rel.dy = 5;
  rig.send(std::nullopt, rel);
  EXPECT_TRUE(log.WaitFor(motionAt(960 - 10, 540 + 5))) << "from the last click on A";

  // A becomes the main display: global points now start at A's corner, and
  // the viewer's rectangles (listed by the capture layer) follow.
  rig.x.screen().SetMonitors({{0, 0, 1920, 1080, "A"}, {1920, 0, 1280, 1024, "B"}}, 0);
  rig.send(Rect{1920, 0, 1280, 1024}, at("move", 0, 0));
  EXPECT_TRUE(log.WaitFor(motionAt(1920, 0)));
}

// A viewer's key is a key position: the layout of this machine decides the
// character, as it does for the keyboard attached to it.
TEST(XTestInput, KeysTypeTheCharactersOfTheHostsLayout) {
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0) GTEST_SKIP() << "setxkbmap is not installed";
  XInputRig rig;
  ASSERT_TRUE(rig.start());
  // Every printable key of the table; the keypad with Num Lock on.
  const std::vector<std::string> printable = {
      "Backquote", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
      "Digit0", "Minus", "Equal", "KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP",
      "BracketLeft", "BracketRight", "KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL",
      "Semicolon", "Quote", "Backslash", "IntlBackslash", "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM",
      "Comma", "Period", "Slash", "Space", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5",
      "Numpad6", "Numpad7", "Numpad8", "Numpad9", "NumpadDecimal", "NumpadDivide", "NumpadMultiply",
      "NumpadSubtract", "NumpadAdd"};
  const std::vector<KeySym> keypad = {XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7,
                                      XK_KP_8, XK_KP_9};
  auto with = [](std::vector<KeySym> main, std::vector<KeySym> tail) {
    main.insert(main.end(), tail.begin(), tail.end());
    return main;
  };
  auto pad = [&](KeySym decimal) {
    auto p = keypad;
    for (KeySym k : {decimal, KeySym(XK_KP_Divide), KeySym(XK_KP_Multiply), KeySym(XK_KP_Subtract),
                     KeySym(XK_KP_Add)}) {
      p.push_back(k);
    }
    return p;
  };
  struct Layout {
    const char* name;
    std::vector<KeySym> plain;
    std::vector<std::pair<std::string, KeySym>> altGr;  // AltRight held
  };
  const Layout layouts[] = {
      {"us",
       with({XK_grave, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9, XK_0, XK_minus, XK_equal,
             XK_q, XK_w, XK_e, XK_r, XK_t, XK_y, XK_u, XK_i, XK_o, XK_p, XK_bracketleft, XK_bracketright,
             XK_a, XK_s, XK_d, XK_f, XK_g, XK_h, XK_j, XK_k, XK_l, XK_semicolon, XK_apostrophe, XK_backslash,
             XK_less, XK_z, XK_x, XK_c, XK_v, XK_b, XK_n, XK_m, XK_comma, XK_period, XK_slash, XK_space},
            pad(XK_KP_Decimal)),
       {{"KeyQ", XK_q}}},
      {"de",
       with({XK_dead_circumflex, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9, XK_0, XK_ssharp,
             XK_dead_acute, XK_q, XK_w, XK_e, XK_r, XK_t, XK_z, XK_u, XK_i, XK_o, XK_p, XK_udiaeresis, XK_plus,
             XK_a, XK_s, XK_d, XK_f, XK_g, XK_h, XK_j, XK_k, XK_l, XK_odiaeresis, XK_adiaeresis, XK_numbersign,
             XK_less, XK_y, XK_x, XK_c, XK_v, XK_b, XK_n, XK_m, XK_comma, XK_period, XK_minus, XK_space},
            pad(XK_KP_Separator)),
       {{"KeyQ", XK_at}, {"KeyE", XK_EuroSign}, {"Digit7", XK_braceleft}, {"Minus", XK_backslash}}},
      {"fr",
       with({XK_twosuperior, XK_ampersand, XK_eacute, XK_quotedbl, XK_apostrophe, XK_parenleft, XK_minus,
             XK_egrave, XK_underscore, XK_ccedilla, XK_agrave, XK_parenright, XK_equal, XK_a, XK_z, XK_e, XK_r,
             XK_t, XK_y, XK_u, XK_i, XK_o, XK_p, XK_dead_circumflex, XK_dollar, XK_q, XK_s, XK_d, XK_f, XK_g,
             XK_h, XK_j, XK_k, XK_l, XK_m, XK_ugrave, XK_asterisk, XK_less, XK_w, XK_x, XK_c, XK_v, XK_b, XK_n,
             XK_comma, XK_semicolon, XK_colon, XK_exclam, XK_space},
            pad(XK_KP_Decimal)),
       {{"Digit0", XK_at}, {"KeyE", XK_EuroSign}, {"Digit4", XK_braceleft}, {"Digit8", XK_backslash}}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(l.plain.size(), printable.size());
    ASSERT_EQ(std::system(("setxkbmap -display " + rig.x.name() + " " + l.name).c_str()), 0);
    // A client that starts now reads the new keymap.
    rig.log = std::make_unique<xtest::EventLog>(rig.x.name());
    ASSERT_TRUE(rig.log->ok());
    auto& log = *rig.log;
    auto tap = [&](const std::string& code) {
      rig.send(std::nullopt, key(code, true));
      rig.send(std::nullopt, key(code, false));
    };
    tap("NumLock");
    for (const auto& code : printable) tap(code);
    for (const auto& [code, sym] : l.altGr) {
      rig.send(std::nullopt, key("AltRight", true));
      tap(code);
      rig.send(std::nullopt, key("AltRight", false));
    }
    tap("NumLock");
    int locks = 0;
    ASSERT_TRUE(log.WaitFor([&](const XEvent& e) {
      locks += e.type == KeyRelease && log.Keysym(e) == XK_Num_Lock;
      return locks == 2;
    }));
    std::vector<KeySym> typed;
    for (auto& e : log.events()) {
      if (e.type != KeyPress) continue;
      KeySym ks = log.Keysym(e);
      if (ks != XK_Num_Lock && ks != XK_ISO_Level3_Shift && ks != XK_Alt_R) typed.push_back(ks);
    }
    std::vector<KeySym> want = l.plain;
    for (const auto& [code, sym] : l.altGr) want.push_back(sym);
    ASSERT_EQ(typed.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::string code = i < printable.size() ? printable[i] : "AltRight+" + l.altGr[i - printable.size()].first;
      EXPECT_EQ(XKeysymToString(typed[i]) ?: "?", std::string(XKeysymToString(want[i]) ?: "?")) << code;
    }
  }
  rig.in->ReleaseAll();
}

TEST(XTestInput, TypedTextAndHeldInputAreReleasedWithTheKeysTheyBorrowed) {
  if (!xtest::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  XInputRig rig;
  ASSERT_TRUE(rig.start());
  auto& log = *rig.log;
  rig.in->TypeText("hI é→\n");
  std::vector<KeySym> typed;
  ASSERT_TRUE(log.WaitFor([&](const XEvent& e) {
    if (e.type == KeyPress) {
      KeySym ks = log.Keysym(e);
      if (ks != XK_Shift_L) typed.push_back(ks);
    }
    return e.type == KeyRelease && log.Keysym(e) == XK_Return;
  }));
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_h, XK_I, XK_space, XK_eacute, 0x1002192, XK_Return}));

  // A session ends holding two keys and a button.
  rig.send(std::nullopt, key("ControlLeft", true));
  rig.send(std::nullopt, at("down", 0.1, 0.1));
  rig.in->Post(KeyEvent{"KeyQ", 12, true, false, 0});
  ASSERT_TRUE(log.WaitFor([](const XEvent& e) { return e.type == KeyPress && (e.xkey.state & ControlMask); }));
  rig.in->ReleaseAll();
  int keyUps = 0, buttonUps = 0;
  ASSERT_TRUE(log.WaitFor([&](const XEvent& e) {
    keyUps += e.type == KeyRelease;
    buttonUps += e.type == ButtonRelease;
    return keyUps == 2 && buttonUps == 1;
  }));
  // Every borrowed key code is empty again.
  int minKey = 0, maxKey = 0, per = 0;
  XDisplayKeycodes(log.display(), &minKey, &maxKey);
  KeySym* map = XGetKeyboardMapping(log.display(), KeyCode(minKey), maxKey - minKey + 1, &per);
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < (maxKey - minKey + 1) * per; ++i) {
    EXPECT_NE(map[i], KeySym(0x1002192)) << "key code " << minKey + i / per << " still carries the arrow";
    EXPECT_NE(map[i], KeySym(XK_eacute));
  }
  XFree(map);
}

}  // namespace
}  // namespace qm::remote
