#include "desktop/remote/streams.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace qm::remote {
namespace {

using nlohmann::json;

struct FakeSource : SourceConn {
  std::vector<std::string> texts;
  bool closed = false;
  void SendText(const std::string& t) override { texts.push_back(t); }
  void Close() override { closed = true; }
  std::vector<std::string> take() { return std::exchange(texts, {}); }
};

const Display kMain{{0, 0, 1920, 1080}, true, 1};
const Display kRight{{1920, 0, 1280, 1024}, false, 2};
const Display kLeft{{-1280, 200, 1280, 720}, false, 3};

std::string frame(uint8_t kind, std::string payload = "x") { return std::string(1, static_cast<char>(kind)) + payload; }

// A session's streams with inline tasks, fixed monitors and recorded helpers.
struct Rig {
  task::WithCancelResult session = task::WithCancel(task::Context());
  Outbox out{session.ctx};
  std::vector<Display> displays{kMain};
  std::set<int> running;
  std::vector<std::string> started;
  logger::Recorder logs;
  bool failStart = false;
  Streams streams{out, "ws://127.0.0.1:5000/capture?token=t&id=abc",
                  StreamHooks{[this] { return displays; }, [this](int slot) { return running.contains(slot); },
                              [this](int slot, const std::string& url) -> errors::Expected<void> {
                                if (failStart) return errors::Fail("no display {}", slot);
                                started.push_back(url);
                                running.insert(slot);
                                return {};
                              },
                              [](std::function<void()> f) { f(); },
                              logs.logf()}};
  ~Rig() { session.cancel(); }

  std::shared_ptr<FakeSource> connect(int k, std::optional<Rect> rect = std::nullopt) {
    auto src = std::make_shared<FakeSource>();
    streams.Register(k, src);
    if (rect) streams.OnSourceMessage(k, false, RectMessage(*rect));
    return src;
  }
  std::vector<WsMsg> drain() {
    std::vector<WsMsg> all;
    while (auto m = out.queue().TryPop()) all.push_back(std::move(*m));
    return all;
  }
  // The last "view" queued (draining the queue).
  json lastView() {
    json v;
    for (const auto& m : drain()) {
      if (m.kind != WsMsg::Text) continue;
      auto j = json::parse(m.data);
      if (j["t"] == "view") v = j;
    }
    return v;
  }
};

json rectJ(const Rect& r) { return {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }

TEST(Streams, SingleMonitorShowsStreamZeroWithoutRect) {
  Rig rig;
  rig.connect(0, kMain.bounds);
  rig.streams.SetMulti();
  auto msgs = rig.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].data, MultiMessage());
  EXPECT_EQ(json::parse(msgs[1].data),
            json::parse(R"({"t":"view","screens":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true}],"sel":-2,)"
                        R"("streams":[{"s":0}],"waiting":false})"));
}

TEST(Streams, ViewSelection) {
  struct Case {
    const char* name;
    std::vector<Display> displays;
    Rect stream0;
    int sel;
    int wantSel;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"follow the primary stream", {kRight, kMain}, kMain.bounds, -2, 0},
           {"follow onto the right monitor", {kMain, kRight}, kRight.bounds, -2, 1},
           {"follow, three monitors", {kMain, kRight, kLeft}, kMain.bounds, -2, 1},
           {"an index past the end follows", {kMain, kRight}, kRight.bounds, 2, 1},
           {"no monitor matches", {kMain, kRight}, {5, 5, 5, 5}, -2, -2},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.displays = c.displays;
    rig.connect(0, c.stream0);
    rig.streams.SetMulti();
    if (c.sel != -2) rig.streams.SelectView(c.sel);
    auto v = rig.lastView();
    EXPECT_EQ(v["sel"], c.wantSel);
    EXPECT_EQ(v["waiting"], false);
    ASSERT_EQ(v["streams"].size(), 1u);
    EXPECT_EQ(v["streams"][0]["s"], 0);
    EXPECT_EQ(v["streams"][0]["rect"], rectJ(c.stream0));
    // Screens come sorted by x, then y.
    auto sorted = SortedDisplays(c.displays);
    ASSERT_EQ(v["screens"].size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(v["screens"][i]["x"], sorted[i].bounds.x);
      EXPECT_EQ(v["screens"][i].contains("primary"), sorted[i].main);
    }
    EXPECT_TRUE(rig.started.empty());
  }
}

TEST(Streams, AllMonitorsStartsAHelperAndWaitsForItsRectangle) {
  Rig rig;
  rig.displays = {kLeft, kMain, kRight};
  auto s0 = rig.connect(0, kMain.bounds);
  rig.streams.SetMulti();
  rig.drain();
  rig.streams.SelectView(-1);
  auto v = rig.lastView();
  EXPECT_EQ(v["waiting"], true);
  EXPECT_EQ(v["sel"], -1);
  ASSERT_EQ(v["streams"].size(), 1u) << "stream 0 goes on showing while waiting";
  // Capture order: main first, then the others in sorted order: left is 2,
  // right is 3. Each slot once.
  EXPECT_EQ(rig.started, (std::vector<std::string>{"ws://127.0.0.1:5000/capture?token=t&id=abc&screen=2",
                                                    "ws://127.0.0.1:5000/capture?token=t&id=abc&screen=3"}));

  // A helper connected but without a rectangle yet: wait, start nothing new.
  auto s2 = rig.connect(2);
  EXPECT_EQ(s2->take(), (std::vector<std::string>{PauseCommand()}));
  rig.started.clear();
  rig.streams.ResolveView();
  EXPECT_TRUE(rig.started.empty());
  EXPECT_EQ(rig.lastView()["waiting"], true);

  rig.streams.OnSourceMessage(2, false, RectMessage(kLeft.bounds));
  auto s3 = rig.connect(3, kRight.bounds);
  v = rig.lastView();
  EXPECT_EQ(v["waiting"], false);
  EXPECT_EQ(v["streams"], json::parse(json::array({{{"s", 0}, {"rect", rectJ(kMain.bounds)}},
                                                   {{"s", 2}, {"rect", rectJ(kLeft.bounds)}},
                                                   {{"s", 3}, {"rect", rectJ(kRight.bounds)}}})
                                          .dump()));
  EXPECT_EQ(s2->take(), (std::vector<std::string>{ResumeCommand(), KeyframeCommand()}));
  EXPECT_TRUE(rig.started.empty());

  // Back to one monitor: the others pause.
  s3->take();
  rig.streams.SelectView(2);
  v = rig.lastView();
  ASSERT_EQ(v["streams"].size(), 1u);
  EXPECT_EQ(v["streams"][0]["s"], 3);
  EXPECT_EQ(s0->take(), (std::vector<std::string>{PauseCommand()}));
  EXPECT_EQ(s2->take(), (std::vector<std::string>{PauseCommand()}));
  EXPECT_TRUE(s3->take().empty());
}

TEST(Streams, HelperSlotChoice) {
  struct Case {
    const char* name;
    std::set<int> running;
    std::map<int, std::optional<Rect>> others;  // registered streams besides 0
    std::vector<std::string> started;
  };
  const Rect elsewhere{9000, 0, 10, 10};
  for (const Case& c : std::initializer_list<Case>{
           {"its own slot", {}, {}, {"&screen=2"}},
           {"its helper already runs", {2}, {}, {}},
           {"its slot shows another monitor: next free", {}, {{2, elsewhere}}, {"&screen=1"}},
           {"a stream still without rectangle: wait", {}, {{2, std::nullopt}}, {}},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.displays = {kMain, kRight};
    rig.running = c.running;
    rig.connect(0, kMain.bounds);
    for (const auto& [k, r] : c.others) rig.connect(k, r);
    rig.streams.SetMulti();
    rig.streams.SelectView(1);
    std::vector<std::string> started;
    for (const auto& u : rig.started) started.push_back(u.substr(u.find("&screen=")));
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(rig.lastView()["waiting"], true);
  }
  Rig rig;
  rig.failStart = true;
  rig.displays = {kMain, kRight};
  rig.connect(0, kMain.bounds);
  rig.streams.SetMulti();
  rig.streams.SelectView(1);
  EXPECT_EQ(rig.logs.Lines(), (std::vector<std::string>{"remote: capture helper 2: no display 2"}));
  EXPECT_EQ(rig.lastView()["waiting"], true) << "the view stays waiting";
}

TEST(Streams, KeyFrameGatingAndFraming) {
  Rig rig;
  rig.displays = {kMain, kRight};
  auto s0 = rig.connect(0, kMain.bounds);
  auto s1 = rig.connect(1, kRight.bounds);

  // Single-stream framing: stream 0's bytes as they came; stream 1 never.
  rig.streams.OnSourceMessage(0, true, frame(kKeyFrame, "k0"));
  rig.streams.OnSourceMessage(1, true, frame(kKeyFrame, "k1"));
  rig.streams.OnSourceMessage(1, false, VideoConfigMessage("avc1.42e01f", 64, 48));
  rig.streams.OnSourceMessage(0, false, VideoConfigMessage("avc1.640028", 1920, 1080));
  rig.streams.OnSourceMessage(0, false, R"({"t":"thumb","data":""})");
  auto msgs = rig.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].data, frame(kKeyFrame, "k0"));
  EXPECT_EQ(msgs[1].data, VideoConfigMessage("avc1.640028", 1920, 1080)) << "no s in single-stream framing";

  rig.streams.SetMulti();
  rig.streams.SelectView(1);  // show stream 1
  rig.drain();
  EXPECT_EQ(s1->take(), (std::vector<std::string>{PauseCommand(), ResumeCommand(), KeyframeCommand()}));
  rig.streams.OnSourceMessage(1, true, frame(kDeltaFrame, "d1"));
  rig.streams.OnSourceMessage(0, true, frame(kKeyFrame, "paused"));
  rig.streams.OnSourceMessage(1, true, frame(kKeyFrame, "k1"));
  rig.streams.OnSourceMessage(1, true, frame(kDeltaFrame, "d2"));
  rig.streams.OnSourceMessage(1, false, VideoConfigMessage("avc1.42e01f", 64, 48));
  msgs = rig.drain();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].data, MultiStreamFrame(1, frame(kKeyFrame, "k1"))) << "deltas wait for a key frame";
  EXPECT_EQ(msgs[1].data, MultiStreamFrame(1, frame(kDeltaFrame, "d2")));
  EXPECT_EQ(json::parse(msgs[2].data)["s"], 1);
}

TEST(Streams, AFullQueueDropsVideoAndAsksForAKeyFrame) {
  Rig rig;
  auto s0 = rig.connect(0, kMain.bounds);
  for (std::size_t i = 0; i < kOutSlots; ++i) ASSERT_TRUE(rig.out.Offer({WsMsg::Binary, "filler"}));
  rig.streams.OnSourceMessage(0, true, frame(kDeltaFrame, "lost"));
  EXPECT_EQ(s0->take(), (std::vector<std::string>{KeyframeCommand()}));
  rig.drain();
  rig.streams.OnSourceMessage(0, true, frame(kDeltaFrame, "d"));
  EXPECT_TRUE(rig.drain().empty()) << "a delta after a dropped frame cannot be decoded";
  rig.streams.OnSourceMessage(0, true, frame(kKeyFrame, "k"));
  rig.streams.OnSourceMessage(0, true, frame(kDeltaFrame, "d"));
  EXPECT_EQ(rig.drain().size(), 2u);
}

TEST(Streams, AudioOnlyFromStreamZeroWhileTheViewerWantsIt) {
  Rig rig;
  rig.connect(0, kMain.bounds);
  rig.connect(1, kRight.bounds);
  rig.streams.SetMulti();
  rig.drain();
  const std::string packet = frame(kAudioPacket, "aac");
  rig.streams.OnSourceMessage(0, true, packet);
  EXPECT_TRUE(rig.drain().empty()) << "no sound before the viewer asks for it";
  rig.streams.SetAudio(true);
  rig.streams.OnSourceMessage(1, true, packet);
  rig.streams.OnSourceMessage(0, true, packet);
  auto msgs = rig.drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].data, packet) << "audio keeps 2, payload after multi";
  rig.streams.SetAudio(false);
  rig.streams.OnSourceMessage(0, true, packet);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(Streams, ReplacementSmoothModeAndInputRects) {
  Rig rig;
  rig.streams.SetSmooth(true);
  auto old = rig.connect(2, kRight.bounds);
  EXPECT_EQ(old->take(), (std::vector<std::string>{PauseCommand(), QualityCommand(true)}));
  auto fresh = rig.connect(2);
  EXPECT_TRUE(old->closed);
  rig.streams.Remove(2, old);  // the old connection's cleanup
  rig.streams.OnSourceMessage(2, false, RectMessage(kLeft.bounds));
  rig.connect(0, kMain.bounds);

  EXPECT_EQ(rig.streams.InputRect(2), kMain.bounds) << "stream 0's rectangle before multi";
  rig.streams.SetMulti();
  EXPECT_EQ(rig.streams.InputRect(2), kLeft.bounds) << "the replacement stays registered";
  EXPECT_EQ(rig.streams.InputRect(5), std::nullopt);
  rig.streams.Remove(2, fresh);
  EXPECT_EQ(rig.streams.InputRect(2), std::nullopt);
  rig.streams.CloseAll();
}

}  // namespace
}  // namespace qm::remote
