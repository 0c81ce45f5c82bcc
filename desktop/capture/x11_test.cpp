// The X11 capture under Xvfb: two RandR monitors with known colours, each
// captured in its own slot, encoded, and decoded again; the capture loop
// runs on a fake clock so that "no frame" is exact.
#include "desktop/capture/x11.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/capture/machine.h"
#include "desktop/remote/wayland.h"
#include "internal/clock/clock.h"
#include "internal/netio/websocket.h"
#include "internal/task/mutex.h"
#include "internal/task/queue.h"
#include "testing/h264/decoder.h"
#include "testing/h264/xscreen.h"

// After the test kit: Xlib defines None.
#include <X11/Xlib.h>

namespace qm::capture {
namespace {

using namespace std::chrono_literals;
using h264test::Area;
using h264test::Near;

struct Got {
  std::string au;
  bool key = false;
  int w = 0, h = 0;
};

// Frames of every slot as the native layer hands them over.
class Frames {
 public:
  NativeCallbacks Callbacks() {
    return {.frame =
                [this](int slot, std::span<const uint8_t> au, bool key, int w, int h, clock::MonoTime) {
                  task::MutexLock lock(mu_);
                  got_[slot].push_back({std::string(au.begin(), au.end()), key, w, h});
                  cv_.NotifyAll();
                },
            .stopped = [](int slot, const std::string& why) { ADD_FAILURE() << "slot " << slot << " stopped: " << why; }};
  }
  // Waits (in real time) until slot has n frames.
  bool WaitFor(int slot, size_t n) {
    task::UniqueLock lock(mu_);
    return cv_.WaitUntil(lock, clock::System(), clock::System().MonoNow() + 20s,
                         [&]() QM_REQUIRES(mu_) { return got_[slot].size() >= n; });
  }
  std::vector<Got> Of(int slot) {
    task::MutexLock lock(mu_);
    return got_[slot];
  }

 private:
  task::Mutex mu_;
  task::CondVar cv_;
  std::map<int, std::vector<Got>> got_ QM_GUARDED_BY(mu_);
};

h264test::Picture decodeLast(h264test::Decoder& d, const std::vector<Got>& frames, size_t from = 0) {
  h264test::Picture last;
  for (size_t i = from; i < frames.size(); ++i) {
    auto& f = frames[i];
    auto pics = d.Decode(std::span(reinterpret_cast<const uint8_t*>(f.au.data()), f.au.size()));
    EXPECT_TRUE(pics) << (pics ? "" : pics.error().message());
    if (pics && !pics->empty()) last = pics->back();
  }
  return last;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = h264test::VirtualScreen::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto s = h264test::VirtualScreen::Start(1280, 480, {{0, 0, 640, 480}, {640, 0, 640, 480}});
    ASSERT_TRUE(s) << s.error().message();
    screen_ = std::move(*s);
  }
  std::unique_ptr<h264test::VirtualScreen> screen_;
  clock::FakeClock clk_;
  Frames frames_;
};

TEST_F(X11CaptureTest, EachMonitorIsCapturedWithItsOwnPattern) {
  // Left monitor: red on its left half, green on its right; right monitor:
  // blue above, yellow below.
  screen_->Fill({0, 0, 320, 480}, 0xff0000);
  screen_->Fill({320, 0, 320, 480}, 0x00ff00);
  screen_->Fill({640, 0, 640, 240}, 0x0000ff);
  screen_->Fill({640, 240, 640, 240}, 0xffff00);

  X11Native native(screen_->Name(), frames_.Callbacks(), clk_);
  ASSERT_TRUE(native.ScreenAccess(false));
  auto ms = native.Monitors();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].display.bounds, (remote::Rect{0, 0, 640, 480}));
  EXPECT_TRUE(ms[0].display.main);
  EXPECT_EQ(ms[1].display.bounds, (remote::Rect{640, 0, 640, 480}));
  EXPECT_FALSE(ms[1].display.main);

  ASSERT_EQ(native.Start(3, ms[1].display.id, false), std::nullopt);
  ASSERT_EQ(native.Start(0, ms[0].display.id, false), std::nullopt);
  EXPECT_EQ(native.Start(0, ms[0].display.id, false), std::optional<std::string>(kTooManyScreens)) << "slot in use";
  EXPECT_EQ(native.Start(16, ms[0].display.id, false), std::optional<std::string>(kTooManyScreens));
  ASSERT_TRUE(frames_.WaitFor(0, 1));
  ASSERT_TRUE(frames_.WaitFor(3, 1));

  auto left = frames_.Of(0), right = frames_.Of(3);
  ASSERT_TRUE(left[0].key);
  ASSERT_TRUE(right[0].key);
  EXPECT_EQ(left[0].w, 640);
  EXPECT_EQ(left[0].h, 480);
  // Annex B with the parameter sets first, High profile.
  EXPECT_EQ(left[0].au.substr(0, 5), std::string("\0\0\0\1\x67", 5));
  EXPECT_EQ(left[0].au.substr(5, 1), "\x64");

  auto dl = h264test::Decoder::New();
  auto dr = h264test::Decoder::New();
  ASSERT_TRUE(dl && dr);
  auto pl = decodeLast(**dl, left), pr = decodeLast(**dr, right);
  ASSERT_EQ(pl.width, 640);
  ASSERT_EQ(pr.width, 640);
  constexpr double kTolerance = 24;
  EXPECT_TRUE(Near(pl.Mean(40, 40, 240, 400), {255, 0, 0}, kTolerance));
  EXPECT_TRUE(Near(pl.Mean(360, 40, 240, 400), {0, 255, 0}, kTolerance));
  EXPECT_TRUE(Near(pr.Mean(40, 40, 560, 160), {0, 0, 255}, kTolerance));
  EXPECT_TRUE(Near(pr.Mean(40, 280, 560, 160), {255, 255, 0}, kTolerance));
  native.Stop(0);
  native.Stop(3);
  native.Stop(3);  // a free slot: nothing
}

// A screen without monitors of its own is one display; one larger than
// 1920 x 1200 is scaled down to fit.
TEST(X11Capture, AWholeLargeScreenIsScaledToFit) {
  if (auto why = h264test::VirtualScreen::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto screen = h264test::VirtualScreen::Start(2560, 1600);
  ASSERT_TRUE(screen) << screen.error().message();
  (*screen)->Fill({0, 0, 1280, 1600}, 0xff0000);
  (*screen)->Fill({1280, 0, 1280, 1600}, 0x0000ff);
  Frames frames;
  X11Native native((*screen)->Name(), frames.Callbacks());
  auto ds = native.Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].bounds, (remote::Rect{0, 0, 2560, 1600}));
  EXPECT_TRUE(ds[0].main);
  ASSERT_EQ(native.Start(0, ds[0].id, false), std::nullopt);
  ASSERT_TRUE(frames.WaitFor(0, 1));
  native.Stop(0);
  auto got = frames.Of(0);
  EXPECT_EQ(got[0].w, 1920);
  EXPECT_EQ(got[0].h, 1200);
  auto d = h264test::Decoder::New();
  ASSERT_TRUE(d);
  auto pic = decodeLast(**d, got);
  ASSERT_EQ(pic.width, 1920);
  ASSERT_EQ(pic.height, 1200);
  EXPECT_TRUE(Near(pic.Mean(40, 40, 880, 1120), {255, 0, 0}, 24));
  EXPECT_TRUE(Near(pic.Mean(1000, 40, 880, 1120), {0, 0, 255}, 24));
}

TEST_F(X11CaptureTest, StillScreenKeyFrameOnRequestPauseAndResume) {
  screen_->Fill({0, 0, 640, 480}, 0x202020);
  X11Native native(screen_->Name(), frames_.Callbacks(), clk_);
  auto ms = native.Monitors();
  ASSERT_EQ(native.Start(5, ms[0].display.id, false), std::nullopt);
  ASSERT_TRUE(frames_.WaitFor(5, 1));
  ASSERT_TRUE(clk_.WaitForWaiters(1));

  // An unchanging screen gives no frames at all.
  for (int i = 0; i < 5; ++i) {
    clk_.Advance(34ms);
    ASSERT_TRUE(clk_.WaitForWaiters(1));
  }
  EXPECT_EQ(frames_.Of(5).size(), 1u);

  // A change gives a delta frame at the next picture.
  screen_->Fill({0, 0, 640, 480}, 0x00ffff);
  clk_.Advance(34ms);
  ASSERT_TRUE(frames_.WaitFor(5, 2));
  EXPECT_FALSE(frames_.Of(5)[1].key);

  // A key frame follows a request at once, without the clock moving.
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  native.Keyframe(5);
  ASSERT_TRUE(frames_.WaitFor(5, 3));
  EXPECT_TRUE(frames_.Of(5)[2].key);

  // Paused: changes give nothing; resumed: a key frame at once.
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  native.Pause(5, true);
  screen_->Fill({0, 0, 640, 480}, 0xff00ff);
  for (int i = 0; i < 3; ++i) {
    clk_.Advance(1s);
    ASSERT_TRUE(clk_.WaitForWaiters(1));
  }
  EXPECT_EQ(frames_.Of(5).size(), 3u);
  native.Pause(5, false);
  ASSERT_TRUE(frames_.WaitFor(5, 4));
  auto all = frames_.Of(5);
  EXPECT_TRUE(all[3].key);
  auto d = h264test::Decoder::New();
  ASSERT_TRUE(d);
  auto pic = decodeLast(**d, all, 2);
  EXPECT_TRUE(Near(pic.Mean(40, 40, 560, 400), {255, 0, 255}, 24));

  // Smooth mode halves the interval: 17 ms later a changed screen is encoded.
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  native.Smooth(5, true);
  clk_.Advance(34ms);  // the wait armed in normal mode
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  screen_->Fill({0, 0, 640, 480}, 0x000000);
  clk_.Advance(17ms);
  ASSERT_TRUE(frames_.WaitFor(5, 5));
  EXPECT_TRUE(frames_.Of(5)[4].key) << "a new encoder for the new rates starts with a key frame";
}

// In a Wayland session the capture refuses, with the sentence the viewer
// gets as the session's close message.
TEST_F(X11CaptureTest, AWaylandSessionIsRefusedWithASentence) {
  const char* was = std::getenv("XDG_SESSION_TYPE");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  X11Native native(screen_->Name(), frames_.Callbacks(), clk_);
  auto ds = native.Displays();
  ASSERT_FALSE(ds.empty());
  EXPECT_FALSE(native.ScreenAccess(true));
  NativeSource src(native, SlotTable::Process(), ds[0], true);
  Feed feed(&src);
  auto started = src.Start(feed);
  if (was != nullptr) {
    ::setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_SESSION_TYPE");
  }
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), remote::kWaylandRefusal);
  EXPECT_EQ(src.Slot(), -1) << "no slot taken";
}

// The pointer is part of the picture, and its move alone makes a frame.
TEST_F(X11CaptureTest, ThePointerIsDrawnAndItsMoveAloneMakesAFrame) {
  screen_->Fill({0, 0, 1280, 480}, 0x000000);
  Display* user = XOpenDisplay(screen_->Name().c_str());
  ASSERT_NE(user, nullptr);
  auto warp = [&](int x, int y) {
    XWarpPointer(user, None, DefaultRootWindow(user), 0, 0, 0, 0, x, y);
    XSync(user, False);
  };
  warp(100, 100);
  X11Native native(screen_->Name(), frames_.Callbacks(), clk_);
  auto ms = native.Monitors();
  ASSERT_EQ(native.Start(0, ms[0].display.id, false), std::nullopt);
  ASSERT_TRUE(frames_.WaitFor(0, 1));
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  auto d = h264test::Decoder::New();
  ASSERT_TRUE(d);
  // The server's pointer has a light outline around its hotspot; the rest of
  // the screen stays black.
  auto light = [](const h264test::Picture& p, int x, int y) {
    auto m = p.Mean(x - 8, y - 8, 16, 16);
    return m[0] + m[1] + m[2] > 60;
  };
  auto pic = decodeLast(**d, frames_.Of(0));
  ASSERT_EQ(pic.width, 640);
  EXPECT_TRUE(light(pic, 100, 100));
  EXPECT_FALSE(light(pic, 400, 300));

  // Only the pointer moves: a frame follows at the next grab.
  warp(400, 300);
  clk_.Advance(34ms);
  ASSERT_TRUE(frames_.WaitFor(0, 2));
  pic = decodeLast(**d, frames_.Of(0), 1);
  EXPECT_FALSE(light(pic, 100, 100));
  EXPECT_TRUE(light(pic, 400, 300));

  // On the other monitor it is left out of this one.
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  warp(900, 200);
  clk_.Advance(34ms);
  ASSERT_TRUE(frames_.WaitFor(0, 3));
  pic = decodeLast(**d, frames_.Of(0), 2);
  EXPECT_FALSE(light(pic, 400, 300));
  EXPECT_TRUE(Near(pic.Mean(0, 0, 640, 480), {0, 0, 0}, 4));
  // And it stays still: no more frames.
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  clk_.Advance(34ms);
  ASSERT_TRUE(clk_.WaitForWaiters(1));
  EXPECT_EQ(frames_.Of(0).size(), 3u);
  native.Stop(0);
  XCloseDisplay(user);
}

TEST_F(X11CaptureTest, AMonitorHelperStreamsOverTheCaptureWebsocket) {
  screen_->Fill({0, 0, 640, 480}, 0x000000);
  screen_->Fill({640, 0, 640, 480}, 0x00ff00);
  // The host's side: every message of the capture connection, and a way to
  // send it commands.
  task::Queue<netio::WSMessage> got(64);
  task::Queue<std::string> commands(8);
  auto srv = netio::HTTPServer::Listen("127.0.0.1:0", [&](const task::Context&, const netio::Request& req) {
    netio::WSAcceptOptions o;
    o.readBufferBytes = 262144;
    o.readLimit = 16 << 20;
    return netio::AcceptWebSocket(req, o, [&](const task::Context& ctx, std::unique_ptr<netio::WebSocket> ws) {
      std::thread writer([&] {
        while (auto c = commands.Pop(ctx)) (void)ws->WriteText(ctx, *c);
      });
      while (auto m = ws->Read(ctx)) got.TryPush(std::move(*m));
      commands.Close();
      writer.join();
    });
  });
  ASSERT_TRUE(srv) << srv.error().message();
  std::string url = "ws://" + (*srv)->Address() + "/capture?token=t&id=s&screen=2";

  // The whole machine side: a session's helpers capture monitor 2 in this
  // process and dial the host.
  MachineCapture mc(screen_->Name());
  std::vector<std::string> logged;
  task::Mutex logMu;
  auto helpers = mc.NewHelpers(logger::Logf([&](std::string_view l) {
    task::MutexLock lock(logMu);
    logged.emplace_back(l);
  }));
  ASSERT_TRUE(helpers->Start(2, url));
  EXPECT_TRUE(helpers->Running(2));

  auto next = [&] { return got.Pop(task::Context(), 20s).value_or(netio::WSMessage{netio::WSKind::Text, "(none)"}); };
  auto m = next();
  EXPECT_EQ(m.data, R"({"h":480,"t":"rect","w":640,"x":640,"y":0})");
  m = next();
  EXPECT_EQ(m.kind, netio::WSKind::Text);
  EXPECT_TRUE(m.data.starts_with(R"({"codec":"avc1.64)")) << m.data;
  EXPECT_TRUE(m.data.ends_with(R"("height":480,"t":"config","width":640})")) << m.data;
  m = next();
  ASSERT_EQ(m.kind, netio::WSKind::Binary);
  ASSERT_EQ(m.data[0], 1) << "a key frame first";
  auto d = h264test::Decoder::New();
  ASSERT_TRUE(d);
  auto pics = (*d)->Decode(std::span(reinterpret_cast<const uint8_t*>(m.data.data()) + 1, m.data.size() - 1));
  ASSERT_TRUE(pics && pics->size() == 1);
  EXPECT_TRUE(Near(pics->front().Mean(40, 40, 560, 400), {0, 255, 0}, 24));

  // A key frame on the host's request, though the screen stands still.
  ASSERT_TRUE(commands.Push(task::Context(), R"({"t":"keyframe"})"));
  m = next();
  ASSERT_EQ(m.kind, netio::WSKind::Binary);
  EXPECT_EQ(m.data[0], 1);

  helpers.reset();  // stops and waits
  {
    task::MutexLock lock(logMu);
    EXPECT_TRUE(logged.empty()) << logged.front();
  }
  int slot = SlotTable::Process().Take();
  EXPECT_EQ(slot, 0) << "the slot was given back";
  SlotTable::Process().Free(slot);
}

}  // namespace
}  // namespace qm::capture
