// Test rig of the port mapper: a mapper on a fake clock whose gateway is
// 127.0.0.1, a fake NAT-PMP/PCP router on a loopback port, and a record of
// its changes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "internal/portmapper/impl.h"
#include "internal/portmapper/udp.h"
#include "testing/wait/wait.h"

namespace qm::portmapper {

using Bytes = std::vector<std::uint8_t>;


// A UDP server on 127.0.0.1 that records each request and answers it with
// what the handler gives (any number of datagrams, in order).
class fakeUDP {
 public:
  using Handler = std::function<std::vector<Bytes>(const Bytes& req)>;
  explicit fakeUDP(Handler h) : h_(std::move(h)) {
    conn_ = std::move(*udpConn::Bind(Addr::V4(127, 0, 0, 1)));
    auto [c, cancel] = task::WithCancel(task::Context());
    ctx_ = c;
    cancel_ = cancel;
    th_ = std::thread([this] { loop(); });
  }
  ~fakeUDP() {
    cancel_();
    th_.join();
  }
  std::uint16_t port() const { return conn_->LocalAddr().port(); }
  void SetHandler(Handler h) {
    std::lock_guard lk(mu_);
    h_ = std::move(h);
  }
  std::vector<Bytes> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // Waits until n requests came in.
  bool WaitRequests(std::size_t n) {
    return testwait::WaitFor(mu_, cv_, [&] { return reqs_.size() >= n; });
  }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      auto r = conn_->ReadUntil(ctx_, clock::System(), clock::System().MonoNow() + std::chrono::hours(1), buf);
      if (r.end != udpConn::End::datagram) return;
      Bytes req(buf.begin(), buf.begin() + static_cast<long>(r.n));
      Handler h;
      {
        // Recorded before the answer goes out, so that whoever got the
        // answer finds the request recorded.
        std::lock_guard lk(mu_);
        h = h_;
        reqs_.push_back(req);
      }
      cv_.notify_all();
      for (const auto& out : h(req)) (void)conn_->SendTo(out, r.from);
    }
  }

  std::unique_ptr<udpConn> conn_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  Handler h_;
  std::vector<Bytes> reqs_;
  std::thread th_;
};

// A port nothing listens on: a connected UDP socket's read fails at once.
inline std::uint16_t closedPort() {
  auto c = udpConn::Bind(Addr::V4(127, 0, 0, 1));
  return (*c)->LocalAddr().port();
}

struct mapperRig {
  explicit mapperRig(std::uint16_t pmpPort, std::uint16_t port = 41642) {
    Options o;
    o.Port = port;
    o.Gateway = [this]() -> errors::Expected<Addr> {
      std::lock_guard lk(mu);
      return gateway;
    };
    o.OnChange = [this] {
      auto cur = m->Mapping();
      {
        std::lock_guard lk(mu);
        changes.push_back(cur);
      }
      cv.notify_all();
    };
    o.Logf = log.logf();
    o.Clock = &clk;
    m = Mapper::New(o);
    m->impl().pmpPort = pmpPort;
    // SSDP goes to a fake that never answers unless a test says otherwise.
    m->impl().ssdpTo = {AddrPort(Addr::V4(127, 0, 0, 1), ssdp.port())};
    m->impl().randPort = [] { return std::uint16_t(33333); };
  }
  ~mapperRig() { m->Close(); }

  bool waitChanges(std::size_t n) {
    return testwait::WaitFor(mu, cv, [&] { return changes.size() >= n; });
  }
  std::vector<Mapping> Changes() {
    std::lock_guard lk(mu);
    return changes;
  }

  // Waits until the SSDP search has sent its datagrams (n searches of three)
  // and is collecting answers, then lets its 2 s pass.
  void passSSDP(std::size_t searches = 1) {
    ASSERT_TRUE(ssdp.WaitRequests(3 * searches));
    ASSERT_TRUE(clk.WaitForTimers(1));
    clk.Advance(std::chrono::seconds(2));
  }

  fakeUDP ssdp{[](const Bytes&) { return std::vector<Bytes>{}; }};
  clock::FakeClock clk;
  logger::Recorder log;
  std::mutex mu;
  std::condition_variable cv;
  errors::Expected<Addr> gateway = Addr::V4(127, 0, 0, 1);
  std::vector<Mapping> changes;
  std::unique_ptr<Mapper> m;
};

}  // namespace qm::portmapper
