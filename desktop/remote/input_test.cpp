#include "desktop/remote/input.h"

#include <set>

#include <gtest/gtest.h>

#include "desktop/remote/viewer_events_test.h"

namespace qm::remote {
namespace {

using namespace std::chrono_literals;

using namespace viewerevents;

const Rect kMain{0, 0, 1920, 1080};

struct Rig {
  clock::FakeClock clk;
  Injector inj{clk};
  std::vector<PostedEvent> run(const InputEvent& e, std::optional<Rect> rect = std::nullopt, Point cursor = {}) {
    return inj.Inject(rect, kMain, cursor, e);
  }
  MouseEvent mouse(const InputEvent& e, std::optional<Rect> rect = std::nullopt, Point cursor = {}) {
    auto out = run(e, rect, cursor);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? MouseEvent{} : std::get<MouseEvent>(out[0]);
  }
};

TEST(KeyTables, MacTableAsSpecifiedAndEveryCodeHasAKeyPosition) {
  struct Case {
    std::string_view code;
    int mac;
    KeyPosition pos;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"KeyA", 0, {30, "AC01"}}, {"KeyV", 9, {47, "AB04"}}, {"IntlBackslash", 10, {86, "LSGT"}},
           {"KeyY", 16, {21, "AD06"}}, {"KeyZ", 6, {44, "AB01"}}, {"Digit6", 22, {7, "AE06"}},
           {"Digit5", 23, {6, "AE05"}}, {"Semicolon", 41, {39, "AC10"}}, {"Quote", 39, {40, "AC11"}},
           {"Enter", 36, {28, "RTRN"}}, {"Backspace", 51, {14, "BKSP"}}, {"Escape", 53, {1, "ESC"}},
           {"MetaRight", 54, {126, "RWIN"}}, {"MetaLeft", 55, {125, "LWIN"}}, {"CapsLock", 57, {58, "CAPS"}},
           {"AltRight", 61, {100, "RALT"}}, {"ControlRight", 62, {97, "RCTL"}},
           {"NumpadDecimal", 65, {83, "KPDL"}}, {"NumLock", 71, {69, "NMLK"}}, {"Numpad7", 89, {71, "KP7"}},
           {"Numpad8", 91, {72, "KP8"}}, {"F3", 99, {61, "FK03"}}, {"PrintScreen", 105, {99, "PRSC"}},
           {"ScrollLock", 107, {70, "SCLK"}}, {"ContextMenu", 110, {127, "COMP"}}, {"Pause", 113, {119, "PAUS"}},
           {"Insert", 114, {110, "INS"}}, {"PageDown", 121, {109, "PGDN"}}, {"F1", 122, {59, "FK01"}},
           {"ArrowUp", 126, {103, "UP"}},
       }) {
    EXPECT_EQ(MacKeyCode(c.code), c.mac) << c.code;
    EXPECT_EQ(XKeyPosition(c.code), c.pos) << c.code;
  }
  for (std::string_view missing : {"", "F13", "Fn", "keya", "NumpadComma", "AudioVolumeUp"}) {
    EXPECT_FALSE(MacKeyCode(missing)) << missing;
    EXPECT_FALSE(XKeyPosition(missing)) << missing;
  }
  // 106 distinct codes on distinct Mac keys and distinct key positions.
  std::vector<std::string> all;
  for (char c = 'A'; c <= 'Z'; ++c) all.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) all.push_back(std::string("Digit") + c);
  for (char c = '0'; c <= '9'; ++c) all.push_back(std::string("Numpad") + c);
  for (int f = 1; f <= 12; ++f) all.push_back("F" + std::to_string(f));
  for (const char* c :
       {"IntlBackslash", "Equal", "Minus", "BracketRight", "BracketLeft", "Enter", "Quote", "Semicolon", "Backslash",
        "Comma", "Slash", "Period", "Tab", "Space", "Backquote", "Backspace", "Escape", "MetaRight", "MetaLeft",
        "ShiftLeft", "CapsLock", "AltLeft", "ControlLeft", "ShiftRight", "AltRight", "ControlRight", "NumpadDecimal",
        "NumpadMultiply", "NumpadAdd", "NumLock", "NumpadDivide", "NumpadEnter", "NumpadSubtract", "NumpadEqual",
        "PrintScreen", "ScrollLock", "ContextMenu", "Pause", "Insert", "Home", "PageUp", "Delete", "End", "PageDown",
        "ArrowLeft", "ArrowRight", "ArrowDown", "ArrowUp"}) {
    all.push_back(c);
  }
  ASSERT_EQ(all.size(), 106u);
  std::set<int> macs;
  std::set<uint16_t> evdev;
  std::set<std::string_view> names;
  for (const auto& c : all) {
    ASSERT_TRUE(MacKeyCode(c)) << c;
    macs.insert(*MacKeyCode(c));
    evdev.insert(XKeyPosition(c)->evdev);
    names.insert(XKeyPosition(c)->xkb);
  }
  EXPECT_EQ(macs.size(), 106u);
  EXPECT_EQ(evdev.size(), 106u);
  EXPECT_EQ(names.size(), 106u);
}

TEST(PointerMapping, FractionsOnSeveralLayouts) {
  struct Case {
    const char* name;
    Rect monitor;
    double fx, fy;
    Point want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"far corner stays on the monitor", kMain, 1, 1, {1919, 1079}},
           {"clamped below", kMain, -0.5, 2, {0, 1079}},
           {"centre", kMain, 0.5, 0.5, {959.5, 539.5}},
           {"monitor to the right", {1920, 0, 1280, 1024}, 0, 1, {1920, 1023}},
           {"monitor to the left, lower", {-1280, 200, 1280, 720}, 1, 0, {-1, 200}},
           {"monitor above", {0, -1440, 2560, 1440}, 0.5, 1, {1279.5, -1}},
           {"not a number", kMain, std::nan(""), 0, {0, 0}},
       }) {
    EXPECT_EQ(MapPoint(c.monitor, c.fx, c.fy), c.want) << c.name;
  }
  // Without a stream rectangle the main display places the pointer.
  Rig rig;
  auto m = rig.mouse(at("move", 1, 1));
  EXPECT_EQ(m.x, 1919);
  auto onRight = rig.mouse(at("move", 0.5, 0), Rect{1920, 0, 1280, 1024});
  EXPECT_EQ(onRight.x, 1920 + 1279 * 0.5);
}

TEST(Buttons, ClickCountsAndHeldButtons) {
  Rig rig;
  auto d1 = rig.mouse(at("down", 0.5, 0.5));
  EXPECT_EQ(d1, (MouseEvent{LeftDown, 959.5, 539.5, ButtonLeft, 1, 0, 0, 0}));
  EXPECT_EQ(rig.inj.HeldButtons(), (std::vector<int>{0}));
  EXPECT_EQ(rig.mouse(at("move", 0.6, 0.5)).type, LeftDragged);
  EXPECT_EQ(rig.mouse(at("up", 0.5, 0.5)).clickState, 1);
  rig.clk.Advance(499ms);
  auto d2 = rig.mouse(at("down", 0.5 + 0.004, 0.5), kMain);
  EXPECT_EQ(d2.clickState, 1) << "0.004 of 1919 points is 7.7 points away";
  rig.clk.Advance(100ms);
  // On a 1001-point monitor a fraction step of 0.001 is one point.
  auto d3 = rig.mouse(at("down", 0.5, 0.5), Rect{0, 0, 1001, 1001});
  auto d4 = rig.mouse(at("down", 0.504, 0.5), Rect{0, 0, 1001, 1001});
  EXPECT_EQ(d3.clickState, 1);
  EXPECT_EQ(d4.clickState, 2) << "4 points apart within 500 ms";
  EXPECT_EQ(rig.mouse(at("up", 0.504, 0.5), Rect{0, 0, 1001, 1001}).clickState, 2) << "the release carries the count";
  auto d5 = rig.mouse(at("down", 0.510, 0.5), Rect{0, 0, 1001, 1001});
  EXPECT_EQ(d5.clickState, 1) << "6 points away starts again";
  rig.clk.Advance(500ms);
  EXPECT_EQ(rig.mouse(at("down", 0.510, 0.5), Rect{0, 0, 1001, 1001}).clickState, 1) << "500 ms is too late";
  rig.run(at("up", 0, 0));

  // Buttons 1 and 2, another button's press, buttons above 2, and "here".
  struct Case {
    int b;
    int down, up, button, drag;
  };
  for (const Case& c : std::initializer_list<Case>{{1, OtherDown, OtherUp, ButtonCentre, OtherDragged},
                                                   {2, RightDown, RightUp, ButtonRight, RightDragged}}) {
    auto d = rig.mouse(at("down", 0, 0, c.b));
    EXPECT_EQ(d.type, c.down);
    EXPECT_EQ(d.button, c.button);
    EXPECT_EQ(d.clickState, 1) << "another button starts a new count";
    auto mv = rig.mouse(at("move", 0.1, 0.1));
    EXPECT_EQ(mv.type, c.drag);
    EXPECT_EQ(mv.button, c.button);
    EXPECT_EQ(rig.mouse(at("up", 0, 0, c.b)).type, c.up);
  }
  EXPECT_TRUE(rig.inj.HeldButtons().empty());
  EXPECT_TRUE(rig.run(at("down", 0, 0, 3)).empty());
  EXPECT_TRUE(rig.run(at("down", 0, 0, -1)).empty());
  auto here = at("down", 0.9, 0.9);
  here.stay = true;
  auto h = rig.mouse(here, std::nullopt, Point{12, 34});
  EXPECT_EQ((Point{h.x, h.y}), (Point{12, 34}));
}

TEST(Keys, ModifierFlags) {
  Rig rig;
  auto flagsOf = [&](const InputEvent& e) {
    auto out = rig.run(e);
    EXPECT_EQ(out.size(), 1u);
    return std::get<KeyEvent>(out.at(0));
  };
  auto shift = flagsOf(key("ShiftLeft", true));
  EXPECT_TRUE(shift.modifier);
  EXPECT_EQ(shift.macKey, 56);
  EXPECT_EQ(shift.flags, kFlagShift);
  auto a = flagsOf(key("KeyA", true));
  EXPECT_FALSE(a.modifier);
  EXPECT_EQ(a.flags, kFlagShift);
  EXPECT_EQ(flagsOf(key("KeyA", false)).flags, kFlagShift);
  EXPECT_EQ(flagsOf(key("ShiftLeft", false)).flags, 0u) << "the release of shift carries none";

  EXPECT_EQ(flagsOf(key("CapsLock", true)).flags, kFlagCapsLock);
  EXPECT_EQ(flagsOf(key("CapsLock", false)).flags, kFlagCapsLock) << "a release leaves caps lock on";
  EXPECT_EQ(flagsOf(key("CapsLock", true)).flags, 0u);
  EXPECT_EQ(flagsOf(key("CapsLock", false)).flags, 0u);

  flagsOf(key("MetaLeft", true));
  flagsOf(key("AltRight", true));
  EXPECT_EQ(flagsOf(key("ControlRight", true)).flags, kFlagCommand | kFlagOption | kFlagControl);
  EXPECT_TRUE(rig.run(key("F13", true)).empty());
  EXPECT_EQ(rig.inj.Flags(), kFlagCommand | kFlagOption | kFlagControl);
}

TEST(Pointer, MotionDeltasEdgesRelativeAndWheel) {
  Rig rig;
  EXPECT_EQ(rig.mouse(at("move", 0.5, 0.5)).dx, 0) << "no previous point";
  auto m = rig.mouse(at("move", 0.5 + 10.5 / 1919, 0.5 - 2.5 / 1079));
  EXPECT_EQ(m.dx, 11) << "halves round away from zero";
  EXPECT_EQ(m.dy, -3);
  EXPECT_EQ(rig.mouse(at("move", 0.5 + 10.5 / 1919, 0.5 - 2.5 / 1079)).dx, 0) << "the middle gets no push";
  rig.mouse(at("move", 1, 0));
  auto edge = rig.mouse(at("move", 1, 0));
  EXPECT_EQ(edge.dx, 2);
  EXPECT_EQ(edge.dy, -2);
  rig.mouse(at("move", 0, 1));
  edge = rig.mouse(at("move", 0, 1));
  EXPECT_EQ(edge.dx, -2);
  EXPECT_EQ(edge.dy, 2);

  auto rel = ev("rel");
  EXPECT_TRUE(rig.run(rel).empty()) << "no motion";
  rel.dx = 9000;
  rel.dy = -3;
  auto out = rig.run(rel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<MoveByEvent>(out[0]), (MoveByEvent{MouseMoved, 4000, -3, ButtonLeft, 0}));

  auto wheel = ev("wheel");
  wheel.dy = 120;
  wheel.dx = -5;
  out = rig.run(wheel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ScrollEvent>(out[0]), (ScrollEvent{-100, 4, 0})) << "cut toward zero";
  EXPECT_TRUE(rig.run(ev("pad")).empty());
  EXPECT_TRUE(rig.run(ev("nonsense")).empty());
}

TEST(ViewerKeyboard, SwapsAndTheLoneMetaTap) {
  struct Case {
    std::string_view os, code, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"windows", "ControlLeft", "MetaLeft"}, {"windows", "MetaLeft", "ControlLeft"},
           {"linux", "MetaRight", "ControlRight"}, {"linux", "ControlRight", "MetaRight"},
           {"windows", "KeyC", "KeyC"},           {"macOS", "ControlLeft", "ControlLeft"},
           {"Darwin", "MetaLeft", "MetaLeft"},    {"iOS", "ControlRight", "ControlRight"},
       }) {
    EXPECT_EQ(HostKey(c.code, c.os), c.want) << c.os << " " << c.code;
  }
  MetaTap tap;
  EXPECT_TRUE(tap.See("MetaLeft", true, "windows").empty());
  auto extra = tap.See("MetaLeft", false, "windows");
  ASSERT_EQ(extra.size(), 4u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : extra) {
    EXPECT_EQ(e.t, "key");
    EXPECT_TRUE(e.raw);
    got.emplace_back(e.code, e.down);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"MetaLeft", true}, {"Space", true}, {"Space", false}, {"MetaLeft", false}}));
  EXPECT_TRUE(tap.See("MetaLeft", false, "windows").empty()) << "disarmed by the tap";

  EXPECT_TRUE(tap.See("MetaRight", true, "windows").empty());
  EXPECT_TRUE(tap.See("KeyE", true, "windows").empty());
  EXPECT_TRUE(tap.See("KeyE", false, "windows").empty());
  EXPECT_TRUE(tap.See("MetaRight", false, "windows").empty()) << "Meta with another key is no tap";

  EXPECT_TRUE(tap.See("MetaLeft", true, "MacOS").empty());
  EXPECT_TRUE(tap.See("MetaLeft", false, "MacOS").empty()) << "an Apple viewer has its own Command key";
}

}  // namespace
}  // namespace qm::remote
