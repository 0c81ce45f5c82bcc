#include "desktop/remote/gating.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/remote/viewer_events_test.h"

namespace qm::remote {
namespace {

using namespace std::chrono_literals;

using namespace viewerevents;

InputEvent pad(int i, std::vector<int32_t> p) {
  InputEvent ev = viewerevents::ev("pad");
  ev.i = i;
  ev.p = std::move(p);
  return ev;
}

TEST(MayInput, LocalUserKeepsPriority) {
  struct Case {
    const char* name;
    bool yielded;
    bool localActive;
    InputEvent ev;
    bool allowed;
    bool yieldedAfter;
  };
  const std::vector<Case> cases = {
      {"not yielded, local quiet: move passes", false, false, ev("move"), true, false},
      {"local active: move is dropped and the session yields", false, true, ev("move"), false, true},
      {"local active: a press is dropped", false, true, at("down", 0, 0, 0), false, true},
      {"local active: a button release passes", true, true, at("up", 0, 0, 0), true, true},
      {"local active: a key release passes", true, true, key("KeyA", false), true, true},
      {"local active: a key press is dropped", true, true, key("KeyA", true), false, true},
      {"local active: unplugging a controller passes", true, true, pad(0, {}), true, true},
      {"local active: a controller state is dropped", true, true, pad(0, {1, 2, 3, 4, 5, 6, 7}), false, true},
      {"yielded, quiet: move does not take control back", true, false, ev("move"), false, true},
      {"yielded, quiet: rel does not take control back", true, false, ev("rel"), false, true},
      {"yielded, quiet: a press takes control back", true, false, at("down", 0, 0, 1), true, false},
      {"yielded, quiet: the wheel takes control back", true, false, ev("wheel"), true, false},
      {"yielded, quiet: focus takes control back", true, false, ev("focus"), true, false},
      {"yielded, quiet: a key press takes control back", true, false, key("KeyA", true), true, false},
      {"yielded, quiet: a controller state takes control back", true, false, pad(1, {0, 0, 0, 0, 0, 0, 0}), true,
       false},
      {"yielded, quiet: a release passes and keeps the local user in control", true, false, key("KeyA", false), true,
       true},
  };
  for (auto c : cases) {
    std::atomic<bool> yielded{c.yielded};
    EXPECT_EQ(MayInput(yielded, c.ev, c.localActive), c.allowed) << c.name;
    EXPECT_EQ(yielded.load(), c.yieldedAfter) << c.name;
  }
}

TEST(MayInput, AReleaseWhileYieldedActsAtThePointer) {
  std::atomic<bool> yielded{true};
  InputEvent up = at("up", 0, 0, 0);
  up.x = 0.5;
  ASSERT_TRUE(MayInput(yielded, up, true));
  EXPECT_TRUE(up.stay);
  std::atomic<bool> free{false};
  InputEvent up2 = at("up", 0, 0, 0);
  ASSERT_TRUE(MayInput(free, up2, false));
  EXPECT_FALSE(up2.stay) << "a session in control releases where the viewer points";
}

struct Injected {
  std::optional<Rect> rect;
  InputEvent ev;
};

struct Rig {
  clock::FakeClock clk;
  LocalActivity local{clk};
  LiveLimits limits;
  std::atomic<bool> yielded{false};
  std::vector<Injected> injected;
  std::vector<uint64_t> focused;
  std::vector<std::string> texts;
  std::vector<std::string> logs;
  int closedPads = 0;
  std::vector<int> unplugged;
  std::function<std::unique_ptr<Pads>()> makePads;

  SessionInput make(bool self = false, std::string os = "macos", bool macHost = true) {
    SessionInput::Options o;
    o.self = self;
    o.macHost = macHost;
    o.viewerOS = std::move(os);
    o.limits = &limits;
    o.yielded = &yielded;
    o.local = &local;
    o.sink.inject = [this](const std::optional<Rect>& r, const InputEvent& ev) { injected.push_back({r, ev}); };
    o.sink.focus = [this](uint64_t id) { focused.push_back(id); };
    o.sink.makePads = makePads;
    o.queueText = [this](std::string t) {
      texts.push_back(std::move(t));
      return true;
    };
    o.logf = logger::Logf([this](std::string_view l) { logs.emplace_back(l); });
    return SessionInput(std::move(o));
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& i : injected) {
      std::string k = i.ev.t;
      if (i.ev.t == "key") k += std::string(i.ev.down ? "+" : "-") + i.ev.code;
      if (i.ev.t == "down" || i.ev.t == "up") k += std::to_string(i.ev.b) + (i.ev.stay ? "@cursor" : "");
      out.push_back(k);
    }
    return out;
  }
};

TEST(SessionInput, NothingIsInjectedForThisMachineOrAViewOnlySession) {
  for (bool self : {true, false}) {
    Rig rig;
    rig.limits.viewOnly.store(!self);
    auto in = rig.make(self);
    in.Handle(at("down", 0, 0, 0), Rect{0, 0, 100, 100});
    in.Handle(key("KeyA", true), std::nullopt);
    InputEvent focus = ev("focus");
    focus.id = 7;
    in.Handle(focus, std::nullopt);
    in.Release();
    EXPECT_TRUE(rig.injected.empty()) << (self ? "self" : "view only");
    EXPECT_TRUE(rig.focused.empty());
  }
}

TEST(SessionInput, LocalTypingWinsUntilTheViewerActsAfterAQuarterSecond) {
  Rig rig;
  auto in = rig.make();
  const Rect r{1920, 0, 1280, 1024};
  in.Handle(at("down", 0, 0, 0), r);
  rig.local.Touch();  // the person at the machine types
  in.Handle(ev("move"), r);
  in.Handle(at("up", 0, 0, 0), r);
  in.Handle(key("KeyA", false), r);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"down0", "up0@cursor", "key-KeyA"}));
  EXPECT_TRUE(rig.injected[0].rect == r);

  rig.clk.Advance(249ms);
  in.Handle(at("down", 0, 0, 0), r);
  EXPECT_EQ(rig.injected.size(), 3u) << "still within 0.25 s of local input";
  rig.clk.Advance(1ms);
  in.Handle(ev("move"), r);
  EXPECT_EQ(rig.injected.size(), 3u) << "motion alone does not take control back";
  EXPECT_TRUE(rig.yielded.load());
  in.Handle(ev("wheel"), r);
  in.Handle(ev("move"), r);
  EXPECT_FALSE(rig.yielded.load());
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"down0", "up0@cursor", "key-KeyA", "wheel", "move"}));
}

TEST(SessionInput, ADisconnectReleasesEverythingTheViewerHolds) {
  Rig rig;
  auto in = rig.make();
  in.Handle(key("ShiftLeft", true), std::nullopt);
  in.Handle(key("ShiftLeft", true), std::nullopt);  // auto-repeat
  in.Handle(at("down", 0, 0, 0), Rect{0, 0, 10, 10});
  in.Handle(at("down", 0, 0, 2), Rect{0, 0, 10, 10});
  in.Handle(at("up", 0, 0, 2), Rect{0, 0, 10, 10});
  InputEvent here = at("down", 0, 0, 1);
  here.here = true;
  in.Handle(here, std::nullopt);
  EXPECT_TRUE(rig.injected.back().ev.stay) << "\"here\" acts at the current pointer position";
  rig.injected.clear();
  in.Release();
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"key-ShiftLeft", "up0@cursor", "up1@cursor"}));
  for (const auto& i : rig.injected) EXPECT_FALSE(i.rect.has_value());
  rig.injected.clear();
  in.Release();
  EXPECT_TRUE(rig.injected.empty()) << "released once";
}

TEST(SessionInput, AThirtyThirdHeldKeyIsInjectedButNotRemembered) {
  Rig rig;
  auto in = rig.make();
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '6'; ++c) codes.push_back(std::string("Digit") + c);
  ASSERT_EQ(codes.size(), 33u);
  for (const auto& c : codes) in.Handle(key(c, true), std::nullopt);
  EXPECT_EQ(rig.injected.size(), 33u);
  EXPECT_EQ(in.HeldKeys().size(), 32u);
  rig.injected.clear();
  in.Release();
  ASSERT_EQ(rig.injected.size(), 32u);
  EXPECT_EQ(rig.injected.back().ev.code, "Digit5");
}

TEST(SessionInput, AWindowsViewersKeysAreAdaptedOnAMacHostOnly) {
  Rig rig;
  auto in = rig.make(false, "windows");
  in.Handle(key("ControlLeft", true), std::nullopt);
  in.Handle(key("ControlLeft", false), std::nullopt);
  in.Handle(key("MetaLeft", true), std::nullopt);
  in.Handle(key("MetaLeft", false), std::nullopt);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"key+MetaLeft", "key-MetaLeft", "key+ControlLeft",
                                                   "key-ControlLeft", "key+MetaLeft", "key+Space", "key-Space",
                                                   "key-MetaLeft"}));
  EXPECT_TRUE(in.HeldKeys().empty()) << "the extra keys are not remembered as held";
  rig.injected.clear();
  InputEvent raw = key("MetaLeft", true);
  raw.raw = true;
  in.Handle(raw, std::nullopt);
  raw.down = false;
  in.Handle(raw, std::nullopt);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"key+MetaLeft", "key-MetaLeft"})) << "raw keys pass unchanged";

  // A Linux host keeps the viewer's keys as they are.
  Rig onLinux;
  auto plain = onLinux.make(false, "windows", false);
  for (const char* code : {"ControlLeft", "MetaLeft"}) {
    plain.Handle(key(code, true), std::nullopt);
    plain.Handle(key(code, false), std::nullopt);
  }
  EXPECT_EQ(onLinux.kinds(), (std::vector<std::string>{"key+ControlLeft", "key-ControlLeft", "key+MetaLeft",
                                                       "key-MetaLeft"}));
}

TEST(SessionInput, ControllersAreRefusedOncePerSession) {
  struct CountingPads : Pads {
    Rig* rig;
    explicit CountingPads(Rig* r) : rig(r) {}
    void Close() override { ++rig->closedPads; }
    void Unplug(int i) override { rig->unplugged.push_back(i); }
    errors::Expected<void> Update(int, std::span<const int32_t>) override { return NoPads()->Update(0, {}); }
  };
  Rig rig;
  rig.makePads = [&] { return std::make_unique<CountingPads>(&rig); };
  auto in = rig.make();
  in.Handle(pad(4, {1, 2, 3, 4, 5, 6, 7}), std::nullopt);
  in.Handle(pad(0, {1, 2, 3}), std::nullopt);
  EXPECT_TRUE(rig.texts.empty()) << "index 4 and a short state are ignored";
  in.Handle(pad(0, {1, 2, 3, 4, 5, 6, 7}), std::nullopt);
  in.Handle(pad(1, {1, 2, 3, 4, 5, 6, 7}), std::nullopt);
  in.Handle(pad(1, {}), std::nullopt);
  EXPECT_EQ(rig.texts, (std::vector<std::string>{
                           R"({"t":"pads","ok":false,"why":"controllers work on Windows computers only"})"}));
  EXPECT_EQ(rig.logs, (std::vector<std::string>{"remote controller: controllers work on Windows computers only"}));
  EXPECT_EQ(rig.unplugged, (std::vector<int>{1}));
  in.Release();
  EXPECT_EQ(rig.closedPads, 1);

  // Without a back end of its own a session refuses the same way.
  Rig plain;
  auto other = plain.make();
  other.Handle(pad(3, {0, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(plain.texts, rig.texts);
}

TEST(SessionInput, FocusRaisesTheWindow) {
  Rig rig;
  auto in = rig.make();
  InputEvent f = ev("focus");
  f.id = 0x3a00007;
  in.Handle(f, std::nullopt);
  EXPECT_EQ(rig.focused, (std::vector<uint64_t>{0x3a00007}));
  EXPECT_TRUE(rig.injected.empty());
}

struct SessionRig {
  clock::FakeClock clk;
  task::WithCancelResult session = task::WithCancel(task::WithClock(task::Context(), clk));
  Outbox out{session.ctx};
  ~SessionRig() { session.cancel(); }
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    while (auto m = out.queue().TryPop()) got.push_back(m->data);
    return got;
  }
};

TEST(TellLocalUse, TellsTheViewerWhoHasControl) {
  SessionRig s;
  LocalActivity local(s.clk);
  std::atomic<bool> yielded{false};
  std::thread teller([&] { TellLocalUse(s.out, yielded, local); });
  ASSERT_TRUE(s.clk.WaitForWaiters(1));
  EXPECT_TRUE(s.drain().empty());
  s.clk.Advance(100ms);
  ASSERT_TRUE(s.clk.WaitForWaiters(1));
  local.Touch();
  s.clk.Advance(150ms);
  ASSERT_TRUE(s.clk.WaitForWaiters(1));
  EXPECT_EQ(s.drain(), (std::vector<std::string>{R"({"t":"local","active":true})"}));
  s.clk.Advance(250ms);
  ASSERT_TRUE(s.clk.WaitForWaiters(1));
  EXPECT_TRUE(s.drain().empty()) << "told once";
  // The viewer takes control back with a press.
  InputEvent down = at("down", 0, 0, 0);
  ASSERT_TRUE(MayInput(yielded, down, local.ActiveNow()));
  s.clk.Advance(250ms);
  ASSERT_TRUE(s.clk.WaitForWaiters(1));
  EXPECT_EQ(s.drain(), (std::vector<std::string>{R"({"t":"local","active":false})"}));
  s.session.cancel();
  teller.join();
}

struct FakeClipboard : Clipboard {
  std::mutex mu;
  std::string text;
  bool failRead = false;
  std::vector<std::string> sets;
  errors::Expected<std::string> Text() override {
    std::lock_guard lock(mu);
    if (failRead) return errors::Fail("no owner");
    return text;
  }
  errors::Expected<void> SetText(const std::string& t) override {
    std::lock_guard lock(mu);
    sets.push_back(t);
    text = t;
    return {};
  }
  void copy(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
  }
};

TEST(SessionClipboard, TheViewersTextIsAppliedWithinLimits) {
  struct Case {
    std::string text;
    bool noClip;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"hello", false, true},
      {"", false, false},
      {std::string(kMaxClipBytes, 'x'), false, true},
      {std::string(kMaxClipBytes + 1, 'x'), false, false},
      {"hello", true, false},
  };
  for (const auto& c : cases) {
    FakeClipboard sys;
    LiveLimits limits;
    limits.noClip.store(c.noClip);
    limits.viewOnly.store(true);  // view-only sessions still take the viewer's text
    SessionClipboard clip(sys, limits, {});
    clip.FromViewer(c.text);
    EXPECT_EQ(sys.sets.size(), c.applied ? 1u : 0u) << c.text.size() << " bytes, noClip " << c.noClip;
  }
}

// A toolkit that does not say whether it took a text: a set that did not
// take is reported.
TEST(SessionClipboard, ASetThatDidNotTakeIsLogged) {
  std::string held = "before";
  bool takes = true;
  CheckedClipboard sys([&] { return held; }, [&](const std::string& t) {
    if (takes) held = t;
  });
  LiveLimits limits;
  logger::Recorder rec;
  SessionClipboard clip(sys, limits, rec.logf());
  clip.FromViewer("hello");
  EXPECT_EQ(held, "hello");
  EXPECT_TRUE(rec.Lines().empty());
  takes = false;
  clip.FromViewer("again");
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"remote clipboard: the clipboard didn't take the text"}));
}

TEST(SessionClipboard, ChangesHereReachTheViewerButNotItsOwnTextOrOversizedCopies) {
  SessionRig s;
  FakeClipboard sys;
  sys.copy("before the session");
  LiveLimits limits;
  SessionClipboard clip(sys, limits, {});
  std::thread watch([&] { clip.Watch(s.out); });
  auto tick = [&] {
    ASSERT_TRUE(s.clk.WaitForWaiters(1));
    s.clk.Advance(1s);
    ASSERT_TRUE(s.clk.WaitForWaiters(1));
  };
  tick();
  EXPECT_TRUE(s.drain().empty()) << "the text found at the start is not sent";
  sys.copy("copied here");
  tick();
  EXPECT_EQ(s.drain(), (std::vector<std::string>{R"({"t":"clip","text":"copied here"})"}));
  tick();
  EXPECT_TRUE(s.drain().empty()) << "unchanged text is sent once";
  clip.FromViewer("from the viewer");
  tick();
  EXPECT_TRUE(s.drain().empty()) << "the viewer's own text is not sent back";
  sys.copy(std::string(70000, 'y'));
  tick();
  EXPECT_TRUE(s.drain().empty()) << "70000 bytes are not sent";
  {
    std::lock_guard lock(sys.mu);
    sys.failRead = true;
  }
  tick();
  {
    std::lock_guard lock(sys.mu);
    sys.failRead = false;
    sys.text = "after a failed read";
  }
  limits.noClip.store(true);
  tick();
  EXPECT_TRUE(s.drain().empty()) << "the clipboard is off for the session";
  limits.noClip.store(false);
  sys.copy("on again");
  tick();
  EXPECT_EQ(s.drain(), (std::vector<std::string>{R"({"t":"clip","text":"on again"})"}));
  s.session.cancel();
  watch.join();
}

}  // namespace
}  // namespace qm::remote
