#include "desktop/capture/source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/remote/media.h"
#include "internal/task/queue.h"
#include "testing/wait/wait.h"

namespace qm::capture {
namespace {

using namespace std::chrono_literals;

// An access unit: a key frame with a sequence parameter set of the given
// profile and level, or a delta frame.
std::vector<uint8_t> keyUnit(uint8_t profile, uint8_t level, uint8_t tag = 0) {
  return {0, 0, 0, 1, 0x67, profile, 0x00, level, 0x11, 0x22, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, tag};
}
std::vector<uint8_t> deltaUnit(uint8_t tag) { return {0, 0, 0, 1, 0x41, tag}; }
// A key frame without parameter sets.
std::vector<uint8_t> bareKey(uint8_t tag) { return {0, 0, 0, 1, 0x65, tag}; }

struct CountingSource : Source {
  std::atomic<int> keyframes{0};
  std::atomic<int> paused{-1}, smooth{-1};
  std::optional<remote::Rect> rect = remote::Rect{0, 0, 640, 480};
  std::function<errors::Expected<void>(Feed&)> start = [](Feed&) -> errors::Expected<void> { return {}; };
  std::atomic<int> stops{0};
  void Keyframe() override { ++keyframes; }
  void Pause(bool p) override { paused = p; }
  std::optional<remote::Rect> Screen() override { return rect; }
  void Smooth(bool s) override { smooth = s; }
  errors::Expected<void> Start(Feed& f) override { return start(f); }
  void Stop() override { ++stops; }
};

// "T:" and the text, or "B:" and the kind byte and the payload's last byte.
std::vector<std::string> drain(Feed& f) {
  std::vector<std::string> out;
  for (auto batch = f.Take(); !batch.empty(); batch = f.Take()) {
    for (auto& m : batch) {
      if (m.kind == Feed::Message::Binary) {
        out.push_back(fmt::format("B:{}:{}", static_cast<int>(m.data[0]), static_cast<int>(m.data.back())));
      } else if (m.kind == Feed::Message::Text) {
        out.push_back("T:" + m.data);
      } else {
        out.push_back("F:" + m.data);
      }
    }
  }
  return out;
}

const std::string kHigh31 = R"(T:{"codec":"avc1.64001f","height":480,"t":"config","width":640})";

TEST(Feed, ConfigPrecedesFramesAndFollowsFormatChanges) {
  CountingSource src;
  Feed f(&src);
  // Before any "config" every frame is dropped.
  f.Frame(deltaUnit(1), false, 640, 480);
  f.Frame(bareKey(2), true, 640, 480);
  EXPECT_TRUE(drain(f).empty());

  f.Frame(keyUnit(0x64, 0x1f, 3), true, 640, 480);
  f.Frame(deltaUnit(4), false, 640, 480);
  // A key frame without parameter sets keeps the "config" in force.
  f.Frame(bareKey(5), true, 640, 480);
  EXPECT_EQ(drain(f), (std::vector<std::string>{kHigh31, "B:1:3", "B:0:4", "B:1:5"}));

  // A level change (new picture size) sends a new "config" and throws away
  // what still waits in the old format.
  f.Frame(deltaUnit(6), false, 640, 480);
  f.Frame(keyUnit(0x64, 0x28, 7), true, 1920, 1080);
  EXPECT_EQ(drain(f), (std::vector<std::string>{
                          R"(T:{"codec":"avc1.640028","height":1080,"t":"config","width":1920})", "B:1:7"}));
  // The same codec and size again: no new "config".
  f.Frame(keyUnit(0x64, 0x28, 8), true, 1920, 1080);
  EXPECT_EQ(drain(f), (std::vector<std::string>{"B:1:8"}));
  EXPECT_EQ(src.keyframes.load(), 0);
}

TEST(Feed, AFullFrameQueueAsksOnceForAKeyFrameAndDropsDeltasUntilOne) {
  CountingSource src;
  Feed f(&src);
  f.Frame(keyUnit(0x64, 0x1f, 0), true, 640, 480);
  for (uint8_t i = 1; i < kFrameQueue; ++i) f.Frame(deltaUnit(i), false, 640, 480);
  // The queue is full: these are dropped, with one request.
  for (uint8_t i = 100; i < 105; ++i) f.Frame(deltaUnit(i), false, 640, 480);
  EXPECT_EQ(src.keyframes.load(), 1);
  auto got = drain(f);
  ASSERT_EQ(got.size(), kFrameQueue + 1);  // "config" and 8 frames
  EXPECT_EQ(got.back(), "B:0:7");
  // Room again, but deltas wait for a key frame.
  f.Frame(deltaUnit(105), false, 640, 480);
  f.Frame(bareKey(106), true, 640, 480);
  f.Frame(deltaUnit(107), false, 640, 480);
  EXPECT_EQ(drain(f), (std::vector<std::string>{"B:1:106", "B:0:107"}));
  EXPECT_EQ(src.keyframes.load(), 1);
}

TEST(Feed, AudioTextsAndFailure) {
  Feed f(nullptr);
  auto asc = remote::AacAudioSpecificConfig(48000, 2);
  f.AudioConfig("mp4a.40.2", 48000, 2, asc);
  auto got = drain(f);
  ASSERT_EQ(got.size(), 1u);
  auto j = nlohmann::json::parse(got[0].substr(2));
  EXPECT_EQ(j["t"], "audio-config");
  EXPECT_EQ(j["channels"], 2);
  EXPECT_EQ(j["sampleRate"], 48000);
  EXPECT_EQ(j["codec"], "mp4a.40.2");
  EXPECT_EQ(j["description"], "EZA=");  // 0x11 0x90

  // Audio packets beyond 32 waiting are dropped; an empty one is none.
  std::vector<uint8_t> pkt{9};
  for (int i = 0; i < 40; ++i) f.Audio(pkt);
  f.Audio({});
  got = drain(f);
  EXPECT_EQ(got.size(), kAudioQueue);
  EXPECT_EQ(got[0], "B:2:9");

  f.Fail("display unplugged");
  f.Fail("later");
  EXPECT_EQ(drain(f), (std::vector<std::string>{"F:display unplugged"}));
}

// A capture websocket in memory.
class FakeConn : public Conn {
 public:
  task::Queue<std::string> written{1000};
  task::Queue<std::string> toSource{100};
  std::atomic<bool> failWrites{false};
  errors::Expected<void> WriteText(std::string_view t) override { return write("T:" + std::string(t)); }
  errors::Expected<void> WriteBinary(std::string_view b) override {
    return write(fmt::format("B:{}:{}", static_cast<int>(b[0]), static_cast<int>(b.back())));
  }
  std::optional<std::string> ReadText() override { return toSource.Pop(task::Context()); }
  void Close() override { toSource.Close(); }
  std::string Next() { return written.Pop(task::Context(), 10s).value_or("(nothing)"); }

 private:
  errors::Expected<void> write(std::string s) {
    if (failWrites) return errors::Fail("broken pipe");
    written.TryPush(std::move(s));
    return {};
  }
};

TEST(RunCapture, RectFirstCommandsAndTheWaysOut) {
  CountingSource src;
  Feed* feed = nullptr;
  src.start = [&](Feed& f) -> errors::Expected<void> {
    feed = &f;
    return {};
  };
  auto conn = std::make_unique<FakeConn>();
  FakeConn* c = conn.get();
  std::optional<std::string> dialed;
  Dialer dial = [&](const std::string& url, const task::Context&) -> errors::Expected<std::unique_ptr<Conn>> {
    dialed = url;
    return std::unique_ptr<Conn>(std::move(conn));
  };
  auto [quit, cancel] = task::WithCancel(task::Context());
  errors::Expected<void> result;
  std::thread run([&] { result = RunCapture("ws://127.0.0.1:1/capture?token=t&id=s", quit, src, dial); });

  EXPECT_EQ(c->Next(), R"(T:{"h":480,"t":"rect","w":640,"x":0,"y":0})");
  feed->Frame(keyUnit(0x64, 0x1f, 1), true, 640, 480);
  EXPECT_EQ(c->Next(), kHigh31);
  EXPECT_EQ(c->Next(), "B:1:1");

  // Host commands reach the source; a "quality" without "smooth" is normal mode.
  c->toSource.Push(task::Context(), R"({"t":"pause"})");
  c->toSource.Push(task::Context(), R"({"t":"quality","smooth":true})");
  c->toSource.Push(task::Context(), R"({"t":"keyframe"})");
  c->toSource.Push(task::Context(), "not json");
  c->toSource.Push(task::Context(), R"({"t":"resume"})");
  c->toSource.Push(task::Context(), R"({"t":"quality"})");
  // Commands are applied in order; wait for the last.
  EXPECT_TRUE(testwait::Eventually([&] { return src.paused == 0 && src.smooth == 0; }));
  EXPECT_EQ(src.paused.load(), 0);
  EXPECT_EQ(src.smooth.load(), 0);
  EXPECT_EQ(src.keyframes.load(), 1);

  // The capture stopping ends the run with its reason.
  feed->Fail("the screen went away");
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sharing this screen stopped: the screen went away");
  EXPECT_EQ(src.stops.load(), 1);
  EXPECT_EQ(dialed, "ws://127.0.0.1:1/capture?token=t&id=s");

  // The quit signal and the host closing end it without an error.
  for (int way = 0; way < 2; ++way) {
    CountingSource s2;
    auto conn2 = std::make_shared<FakeConn>();
    auto [q2, cancel2] = task::WithCancel(task::Context());
    Dialer d2 = [&](const std::string&, const task::Context&) -> errors::Expected<std::unique_ptr<Conn>> {
      struct Shared : Conn {
        std::shared_ptr<FakeConn> c;
        errors::Expected<void> WriteText(std::string_view t) override { return c->WriteText(t); }
        errors::Expected<void> WriteBinary(std::string_view b) override { return c->WriteBinary(b); }
        std::optional<std::string> ReadText() override { return c->ReadText(); }
        void Close() override { c->Close(); }
      };
      auto s = std::make_unique<Shared>();
      s->c = conn2;
      return std::unique_ptr<Conn>(std::move(s));
    };
    errors::Expected<void> r2 = errors::Fail("not run");
    std::thread t([&] { r2 = RunCapture("u", q2, s2, d2); });
    EXPECT_NE(conn2->Next().find(R"("t":"rect")"), std::string::npos);
    if (way == 0) {
      cancel2();
    } else {
      conn2->toSource.Close();
    }
    t.join();
    EXPECT_TRUE(r2) << way;
    EXPECT_EQ(s2.stops.load(), 1) << way;
  }

  // A dial failure and a start failure are returned; the source is stopped.
  CountingSource s3;
  Dialer refuse = [](const std::string&, const task::Context&) -> errors::Expected<std::unique_ptr<Conn>> {
    return errors::Fail("connection refused");
  };
  auto r3 = RunCapture("u", task::Context(), s3, refuse);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "connection refused");
  s3.start = [](Feed&) -> errors::Expected<void> { return errors::Fail("too many screens at once"); };
  auto conn4 = std::make_unique<FakeConn>();
  Dialer d4 = [&](const std::string&, const task::Context&) -> errors::Expected<std::unique_ptr<Conn>> {
    return std::unique_ptr<Conn>(std::move(conn4));
  };
  auto r4 = RunCapture("u", task::Context(), s3, d4);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), "too many screens at once");
  EXPECT_EQ(s3.stops.load(), 1);
}

// A native layer that records what it was asked.
class FakeNative : public Native {
 public:
  bool access = true;
  std::optional<std::string> startError;
  std::vector<remote::Display> displays;
  std::vector<std::string> calls;
  bool ScreenAccess(bool prompt) override {
    calls.push_back(fmt::format("access {}", prompt));
    return access;
  }
  std::string AccessDenied() const override { return "no access"; }
  std::optional<std::string> Start(int slot, uint32_t id, bool sound) override {
    calls.push_back(fmt::format("start {} {} {}", slot, id, sound));
    return startError;
  }
  void Stop(int slot) override { calls.push_back(fmt::format("stop {}", slot)); }
  void Keyframe(int slot) override { calls.push_back(fmt::format("keyframe {}", slot)); }
  void Pause(int slot, bool p) override { calls.push_back(fmt::format("pause {} {}", slot, p)); }
  void Smooth(int slot, bool s) override { calls.push_back(fmt::format("smooth {} {}", slot, s)); }
  std::vector<remote::Display> Displays() override { return displays; }
};

TEST(NativeSource, SlotsAreTakenLowestFirstAndAFeedIsFoundUntilStop) {
  FakeNative native;
  SlotTable slots;
  std::vector<std::unique_ptr<NativeSource>> srcs;
  std::vector<std::unique_ptr<Feed>> feeds;
  for (int i = 0; i < kSlots; ++i) {
    srcs.push_back(std::make_unique<NativeSource>(native, slots, remote::Display{.id = 7}, i == 0));
    feeds.push_back(std::make_unique<Feed>(srcs.back().get()));
    ASSERT_TRUE(srcs.back()->Start(*feeds.back()));
    EXPECT_EQ(srcs.back()->Slot(), i);
  }
  EXPECT_EQ(native.calls[1], "start 0 7 true");
  NativeSource seventeenth(native, slots, remote::Display{.id = 7}, false);
  Feed f17(&seventeenth);
  auto r = seventeenth.Start(f17);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many screens at once");

  // The callbacks find the slot's feed; a stopped source's slot finds none.
  auto cb = slots.Callbacks();
  cb.audioConfig(3, 48000, 2);
  EXPECT_EQ(drain(*feeds[3]).size(), 1u);
  native.calls.clear();
  srcs[3]->Pause(true);
  srcs[3]->Smooth(true);
  srcs[3]->Keyframe();
  srcs[3]->Stop();
  srcs[3]->Stop();
  srcs[3]->Keyframe();  // no slot any more: nothing
  EXPECT_EQ(native.calls, (std::vector<std::string>{"pause 3 true", "smooth 3 true", "keyframe 3", "stop 3"}));
  EXPECT_EQ(slots.FeedOf(3), nullptr);
  cb.stopped(3, "late");
  cb.stopped(99, "outside");
  EXPECT_TRUE(drain(*feeds[3]).empty());
  // The freed slot is the next one taken.
  Feed again(&seventeenth);
  ASSERT_TRUE(seventeenth.Start(again));
  EXPECT_EQ(seventeenth.Slot(), 3);
  srcs.clear();
  seventeenth.Stop();
  EXPECT_EQ(slots.Take(), 0);
}

TEST(NativeSource, StartFailures) {
  FakeNative native;
  SlotTable slots;
  {
    native.access = false;
    NativeSource s(native, slots, {}, false);
    Feed f(&s);
    auto r = s.Start(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no access");
    EXPECT_EQ(s.Slot(), -1);
  }
  native.access = true;
  native.startError = "no screen to share";
  NativeSource s(native, slots, {}, false);
  Feed f(&s);
  auto r = s.Start(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't share this screen: no screen to share");
  EXPECT_EQ(s.Slot(), 0) << "the slot stays taken until Stop";
  s.Stop();
  EXPECT_EQ(slots.Take(), 0);
}

TEST(Capturer, CaptureOrderAndMonitorNumbers) {
  FakeNative native;
  native.displays = {{.bounds = {-800, 0, 800, 600}, .id = 1},
                     {.bounds = {0, 0, 1920, 1080}, .main = true, .id = 2},
                     {.bounds = {1920, 0, 800, 600}, .id = 3}};
  auto order = CaptureOrder(native.displays);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].id, 2u);
  EXPECT_EQ(order[1].id, 1u);
  EXPECT_EQ(order[2].id, 3u);

  SlotTable slots;
  Dialer refuse = [](const std::string&, const task::Context&) -> errors::Expected<std::unique_ptr<Conn>> { return errors::Fail("refused"); };
  Capturer cap(native, slots, refuse);
  for (int n : {0, 4, -1}) {
    auto r = cap.Helper(n, "u", task::Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("no monitor {}", n));
  }
  EXPECT_EQ(cap.Helper(3, "u", task::Context()).error().message(), "refused");
  native.displays.clear();
  EXPECT_EQ(cap.Primary("u", task::Context()).error().message(), "no screen to share");
}

}  // namespace
}  // namespace qm::capture
