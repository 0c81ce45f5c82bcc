// A capture source over a real websocket to a host that is slow to read.
#include "desktop/capture/wsconn.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/clock/clock.h"
#include "internal/netio/http_server.h"
#include "internal/netio/websocket.h"
#include "internal/task/queue.h"
#include "internal/task/signal.h"

namespace qm::capture {
namespace {

using namespace std::chrono_literals;

struct FeedingSource : Source {
  std::atomic<Feed*> feed{nullptr};
  task::Signal started;
  void Keyframe() override {}
  void Pause(bool) override {}
  std::optional<remote::Rect> Screen() override { return remote::Rect{0, 0, 640, 480}; }
  void Smooth(bool) override {}
  errors::Expected<void> Start(Feed& f) override {
    feed = &f;
    started.Notify();
    return {};
  }
  void Stop() override {}
};

// The source's side of the connection as the dialer made it, telling when a
// write begins.
class Watched final : public Conn {
 public:
  Watched(std::unique_ptr<Conn> c, task::Signal& writing) : c_(std::move(c)), writing_(writing) {}
  errors::Expected<void> WriteText(std::string_view t) override { return c_->WriteText(t); }
  errors::Expected<void> WriteBinary(std::string_view b) override {
    writing_.Notify();
    return c_->WriteBinary(b);
  }
  std::optional<std::string> ReadText() override { return c_->ReadText(); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<Conn> c_;
  task::Signal& writing_;
};

// A host that stops reading for a minute does not end the source: the frame
// it was writing arrives whole once the host reads again.
TEST(WebSocketDialer, AWriteWaitsForASlowHostUntilQuit) {
  task::Signal hostReads;
  task::Queue<netio::WSMessage> got(8);
  auto srv = netio::HTTPServer::Listen("127.0.0.1:0", [&](const task::Context&, const netio::Request& req) {
    netio::WSAcceptOptions o;
    o.readLimit = 16 << 20;
    return netio::AcceptWebSocket(req, o, [&](const task::Context& ctx, std::unique_ptr<netio::WebSocket> ws) {
      if (auto first = ws->Read(ctx)) got.TryPush(std::move(*first));  // the rectangle
      (void)hostReads.Wait(ctx);
      while (auto m = ws->Read(ctx)) got.TryPush(std::move(*m));
    });
  });
  ASSERT_TRUE(srv) << srv.error().message();

  clock::FakeClock clk;
  auto [quit, cancel] = task::WithCancel(task::WithClock(task::Context(), clk));
  task::Signal writing;
  Dialer dial = [&](const std::string& url, const task::Context& q) -> errors::Expected<std::unique_ptr<Conn>> {
    auto c = WebSocketDialer()(url, q);
    if (!c) return c;
    return std::unique_ptr<Conn>(std::make_unique<Watched>(std::move(*c), writing));
  };
  FeedingSource src;
  errors::Expected<void> result = errors::Fail("not run");
  std::thread run([&] { result = RunCapture("ws://" + (*srv)->Address() + "/capture", quit, src, dial); });
  ASSERT_EQ(src.started.Wait(task::Context(), 10s), task::Wake::Signaled);

  // A key frame larger than the socket buffers of both sides.
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0, 0, 0, 1, 0x65};
  au.resize(15 << 20, 0x5a);
  src.feed.load()->Frame(au, true, 640, 480);
  ASSERT_EQ(writing.Wait(task::Context(), 10s), task::Wake::Signaled);
  clk.Advance(1min);

  hostReads.Notify();
  auto next = [&] { return got.Pop(task::Context(), 20s).value_or(netio::WSMessage{netio::WSKind::Text, "(none)"}); };
  EXPECT_NE(next().data.find(R"("t":"rect")"), std::string::npos);
  EXPECT_NE(next().data.find(R"("t":"config")"), std::string::npos);
  auto frame = next();
  EXPECT_EQ(frame.kind, netio::WSKind::Binary);
  EXPECT_EQ(frame.data.size(), au.size() + 1) << "the whole frame";
  cancel();
  run.join();
  EXPECT_TRUE(result) << result.error().message();
}

}  // namespace
}  // namespace qm::capture
