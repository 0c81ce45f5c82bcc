#include "desktop/host/host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/netio/tcp_stream.h"
#include "internal/netio/tls_test_helper.h"
#include "internal/netio/upgrade_client.h"
#include "internal/peergate/peergate.h"
#include "internal/netio/websocket.h"
#include "testing/wait/wait.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

task::Context within(std::chrono::milliseconds d = 10s) { return task::WithTimeout(task::Context(), d).ctx; }

constexpr char kMesh[] = "127.0.0.2";     // this machine's mesh address
constexpr char kLaptop[] = "127.0.0.3";   // a peer
constexpr char kStranger[] = "127.0.0.4";  // nobody in this network
constexpr char kLaptopFQDN[] = "laptop.example.ts.net";
const std::string kSound("\x02" "aac", 4);  // an audio packet from the capture source

// The machine's input as the host posts it.
class FakeInput final : public remote::InputBackend {
 public:
  void Post(const remote::PostedEvent& ev) override {
    task::MutexLock lock(mu_);
    posted_.push_back(ev);
  }
  remote::Point CursorAt() override { return {}; }
  std::vector<remote::Display> Displays() override { return {{{0, 0, 1280, 720}, true, 1}}; }
  remote::Rect MainBounds() override { return {0, 0, 1280, 720}; }
  std::vector<remote::KeyEvent> Keys() {
    task::MutexLock lock(mu_);
    std::vector<remote::KeyEvent> out;
    for (const auto& p : posted_)
      if (auto* k = std::get_if<remote::KeyEvent>(&p)) out.push_back(*k);
    return out;
  }
  std::size_t Count() {
    task::MutexLock lock(mu_);
    return posted_.size();
  }

 private:
  task::Mutex mu_;
  std::vector<remote::PostedEvent> posted_ QM_GUARDED_BY(mu_);
};

// The app and the machine around a host, with a capture source that sends a
// rectangle, a decoder set-up and one key frame.
struct Rig {
  clock::FakeClock clk;
  logger::Recorder log;
  FakeInput input;
  netio::TestPKI pki{"DNS:host.example.ts.net,IP:127.0.0.2"};
  task::Mutex mu;
  task::CondVar cv;
  std::set<std::string> features QM_GUARDED_BY(mu);
  Settings settings QM_GUARDED_BY(mu);
  std::vector<std::pair<std::string, Json>> events QM_GUARDED_BY(mu);
  std::vector<std::string> reports QM_GUARDED_BY(mu);
  std::string reportReason QM_GUARDED_BY(mu);
  bool certReady QM_GUARDED_BY(mu) = true;
  std::vector<std::string> sourceGot QM_GUARDED_BY(mu);
  std::unique_ptr<Host> host;

  Env MakeEnv() {
    Env e;
    e.clk = &clk;
    e.logf = log.logf();
    e.listenAt = std::string(kMesh) + ":0";
    e.selfListenAt = "127.0.0.1:0";
    e.peerByAddr = [this](std::string_view hp) -> std::optional<Peer> {
      auto h = netio::SplitHostPort(hp);
      if (!h) return std::nullopt;
      if (h->first == kLaptop) return Peer{"laptop", kLaptopFQDN, "linux", kLaptop};
      if ((h->first == "127.0.0.1" || h->first == kMesh) && Has("remote-self")) return Peer{"this", "", "linux", kMesh};
      return std::nullopt;
    };
    e.hasFeature = [this](std::string_view f) { return Has(f); };
    e.emit = [this](const std::string& ev, const Json& v) {
      {
        task::MutexLock lock(mu);
        events.emplace_back(ev, v);
      }
      cv.NotifyAll();
    };
    e.settings = [this] {
      task::MutexLock lock(mu);
      return settings;
    };
    e.fetchCert = [this](const task::Context&) -> errors::Expected<std::pair<std::string, std::string>> {
      task::MutexLock lock(mu);
      if (!certReady) return errors::Fail(errors::Errorf("the service has no certificate"));
      return std::pair{netio::PEMOf(pki.cert), netio::PEMOf(pki.key)};
    };
    e.report = [this](const std::string&, const std::string& viewer, std::string_view state) {
      std::string reason;
      {
        task::MutexLock lock(mu);
        reports.push_back(viewer + " " + std::string(state));
        reason = reportReason;
      }
      cv.NotifyAll();
      return reason;
    };
    e.nativeCapture = [this](const std::string& url, const task::Context& quit) -> errors::Expected<void> {
      auto ws = netio::DialWebSocket(quit, url, {});
      if (!ws) return errors::Fail(ws.error());
      (void)(*ws)->WriteText(quit, R"({"t":"rect","x":0,"y":0,"w":1280,"h":720})");
      (void)(*ws)->WriteText(quit, R"({"t":"config","codec":"avc1.42c01f","width":1280,"height":720})");
      std::string key("\x01\x00\x00\x00\x01\x67\x42", 7);
      (void)(*ws)->Write(quit, netio::WSKind::Binary, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
      while (auto m = (*ws)->Read(quit)) {
        // A key-frame request gets a sound packet, then the key frame.
        if (m->data == R"({"t":"keyframe"})") {
          (void)(*ws)->Write(quit, netio::WSKind::Binary, {reinterpret_cast<const std::uint8_t*>(kSound.data()), kSound.size()});
          (void)(*ws)->Write(quit, netio::WSKind::Binary, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
        }
        task::MutexLock lock(mu);
        sourceGot.push_back(m->data);
      }
      return {};
    };
    e.input = &input;
    e.watchLocal = [this](const task::Context& done) {
      ++watches;
      ++watching;
      done.Sleep(std::chrono::hours(24));
      --watching;
    };
    return e;
  }
  std::atomic<int> watches{0}, watching{0};  // the local-input watches started, and running
  bool Has(std::string_view f) {
    task::MutexLock lock(mu);
    return features.contains(std::string(f));
  }
  void Start(bool self = false) {
    auto h = Host::Start(MakeEnv(), kMesh, self);
    ASSERT_TRUE(h) << h.error().message();
    host = std::move(*h);
  }
  // Waits for the n-th event of that name (1-based) and gives its payload.
  std::optional<Json> WaitEvent(const std::string& name, int n = 1) {
    task::UniqueLock lock(mu);
    std::optional<Json> found;
    cv.native().wait_for(lock.native(), 10s, [&]() QM_REQUIRES(mu) {
      int seen = 0;
      for (const auto& [ev, v] : events)
        if (ev == name && ++seen == n) found = v;
      return found.has_value();
    });
    return found;
  }
  int CountEvents(const std::string& name) {
    task::MutexLock lock(mu);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
  }
  bool WaitReports(std::size_t n) {
    task::UniqueLock lock(mu);
    return cv.native().wait_for(lock.native(), 10s, [&]() QM_REQUIRES(mu) { return reports.size() >= n; });
  }
};

// A viewer on the peer port.
struct Viewer {
  // The binary frames up to the n-th key frame.
  std::vector<std::string> UntilKey(int n) {
    for (;;) {
      int keys = 0;
      for (const auto& b : binary) keys += !b.empty() && b[0] == 1;
      if (keys >= n) return binary;
      auto m = ws->Read(within());
      if (!m) return binary;
      if (m->kind == netio::WSKind::Binary) binary.push_back(m->data);
    }
  }

  std::unique_ptr<netio::WebSocket> ws;
  std::vector<std::string> binary;

  static Viewer Dial(Rig& rig, const std::string& from, std::string origin = "quillmere://app") {
    netio::WSDialOptions o;
    o.origin = std::move(origin);
    o.localIP = from;
    auto ws = netio::DialWebSocket(within(), "ws://" + rig.host->PeerAddress() + "/remote/v0/connect", o);
    EXPECT_TRUE(ws) << ws.error().message();
    return Viewer{ws ? std::move(*ws) : nullptr, {}};
  }
  void Send(const Json& j) { ASSERT_TRUE(ws->WriteText(within(), j.dump())); }
  // The first binary frame, read when none came yet.
  std::optional<std::string> FirstBinary() {
    while (binary.empty()) {
      auto m = ws->Read(within());
      if (!m) return std::nullopt;
      if (m->kind == netio::WSKind::Binary) binary.push_back(m->data);
    }
    return binary.front();
  }
  // The next text message of type t (binary frames are kept aside);
  // nothing when the connection ends first.
  std::optional<Json> Next(std::string_view t) {
    for (;;) {
      auto m = ws->Read(within());
      if (!m) return std::nullopt;
      if (m->kind == netio::WSKind::Binary) {
        binary.push_back(m->data);
        continue;
      }
      auto j = Json::parse(m->data, nullptr, false);
      if (j.is_object() && j.value("t", "") == t) return j;
    }
  }
};

TEST(Host, RememberedDeviceIsAcceptedStreamsAndInjects) {
  Rig rig;
  {
    task::MutexLock lock(rig.mu);
    rig.settings.allowed = {kLaptopFQDN};
  }
  rig.Start();
  auto v = Viewer::Dial(rig, kLaptop);
  ASSERT_TRUE(v.ws);
  auto acc = v.Next("accepted");
  ASSERT_TRUE(acc);
  EXPECT_EQ(*acc, (Json{{"t", "accepted"}, {"viewOnly", false}, {"clipboard", true}}));
  auto start = rig.WaitEvent("remote:start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->value("auto", false), true);
  EXPECT_EQ(start->value("fqdn", ""), kLaptopFQDN);
  EXPECT_EQ(rig.CountEvents("remote:request"), 0);
  // Another viewer while this session runs is told the machine is busy.
  {
    auto other = Viewer::Dial(rig, kLaptop);
    auto busy = other.Next("closed");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->value("reason", ""), "busy");
  }

  // Single-stream framing: stream 0's set-up and frame pass unchanged.
  auto cfg = v.Next("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->value("codec", ""), "avc1.42c01f");
  EXPECT_FALSE(cfg->contains("s"));
  v.Send({{"t", "ping"}, {"n", 42}});
  auto pong = v.Next("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value("n", 0), 42);
  EXPECT_EQ(v.FirstBinary(), std::string("\x01\x00\x00\x00\x01\x67\x42", 7));

  // Sound once the viewer turns it on.
  v.Send({{"t", "audio"}, {"on", true}});
  v.Send({{"t", "keyframe"}, {"s", 0}});
  auto frames = v.UntilKey(2);
  EXPECT_NE(std::find(frames.begin(), frames.end(), kSound), frames.end());

  v.Send({{"t", "multi"}});
  ASSERT_TRUE(v.Next("multi"));
  auto view = v.Next("view");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->value("sel", 0), -2);
  EXPECT_EQ(view->value("waiting", true), false);

  // A key still held when the viewer leaves is released.
  v.Send({{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}});
  v.Send({{"t", "ping"}, {"n", 43}});
  ASSERT_TRUE(v.Next("pong"));
  v.ws->Close();
  auto end = rig.WaitEvent("remote:end");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, start->value("id", ""));
  EXPECT_EQ(rig.watches, 1) << "the local user is watched for the session";
  EXPECT_EQ(rig.watching, 0) << "and no longer";
  auto keys = rig.input.Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].down);
  EXPECT_FALSE(keys[1].down);
  EXPECT_EQ(keys[1].code, keys[0].code);
  ASSERT_TRUE(rig.WaitReports(2));
  task::MutexLock lock(rig.mu);
  EXPECT_EQ(rig.reports.front(), "laptop on");
  EXPECT_EQ(rig.reports.back(), "laptop off");
}

TEST(Host, CaptureRoute) {
  Rig rig;
  {
    task::MutexLock lock(rig.mu);
    rig.settings.allowed = {kLaptopFQDN};
  }
  rig.Start();
  const std::string url = rig.host->CaptureURL();
  ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
  auto dial = [](const std::string& u) { return netio::DialWebSocket(within(), u, {}); };
  auto status = [&](const std::string& u) {
    auto ws = dial(u);
    auto st = ws ? nullptr : ws.error().As<netio::WSHandshakeStatus>();
    return st ? st->status : (ws ? 101 : 0);
  };
  std::string badToken = url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0");
  EXPECT_EQ(status(badToken + "&id=x"), 403);
  EXPECT_EQ(status(url + "&id=x"), 409);  // no session yet

  auto v = Viewer::Dial(rig, kLaptop);
  ASSERT_TRUE(v.Next("accepted"));
  auto start = rig.WaitEvent("remote:start");
  ASSERT_TRUE(start);
  const std::string id = start->value("id", "");
  EXPECT_EQ(status(url + "&id=" + id + "x"), 409);  // another session's id
  // A stream index outside 0..16 is closed right after the upgrade.
  for (const char* screen : {"17", "-1"}) {
    auto ws = dial(url + "&id=" + id + "&screen=" + screen);
    ASSERT_TRUE(ws) << ws.error().message();
    auto r = (*ws)->Read(within());
    ASSERT_FALSE(r) << screen;
    EXPECT_FALSE(r.error().Is(task::DeadlineExceeded)) << screen;  // closed, not left open
  }
}

TEST(Host, AskedRequestsBusyDeclinedTimedOutAndLeft) {
  Rig rig;
  rig.Start();
  auto v1 = Viewer::Dial(rig, kLaptop);
  auto req = rig.WaitEvent("remote:request");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->contains("auto"));
  EXPECT_EQ(req->value("name", ""), "laptop");

  // A second viewer while the first waits.
  auto v2 = Viewer::Dial(rig, kLaptop);
  auto busy = v2.Next("closed");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->value("reason", ""), "busy");

  rig.host->Decide(req->value("id", ""), false);
  auto declined = v1.Next("closed");
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->value("reason", ""), "declined");
  EXPECT_EQ(rig.WaitEvent("remote:request-done"), req->value("id", ""));

  // No answer within 60 s.
  auto v3 = Viewer::Dial(rig, kLaptop);
  ASSERT_TRUE(rig.WaitEvent("remote:request", 2));
  ASSERT_TRUE(rig.clk.WaitForWaiters(2));  // the certificate keeper and the decision
  rig.clk.Advance(remote::kDecisionTime - 1ms);
  rig.clk.Advance(1ms);
  auto late = v3.Next("closed");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->value("reason", ""), "declined");

  // A viewer that leaves while asked ends the wait at once.
  auto v4 = Viewer::Dial(rig, kLaptop);
  auto req4 = rig.WaitEvent("remote:request", 3);
  ASSERT_TRUE(req4);
  v4.ws->Close();
  EXPECT_EQ(rig.WaitEvent("remote:request-done", 3), req4->value("id", ""));
  EXPECT_EQ(rig.CountEvents("remote:start"), 0);
}

TEST(Host, ViewOnlySessionInjectsNothingAndTheNetworkEndsIt) {
  Rig rig;
  {
    task::MutexLock lock(rig.mu);
    rig.settings.allowed = {kLaptopFQDN};
    rig.features = {"remote-view-only"};
  }
  rig.Start();
  auto v = Viewer::Dial(rig, kLaptop);
  auto acc = v.Next("accepted");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->value("viewOnly", false), true);
  v.Send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  v.Send({{"t", "down"}, {"x", 0.5}, {"y", 0.5}, {"b", 0}});
  v.Send({{"t", "ping"}, {"n", 7}});
  ASSERT_TRUE(v.Next("pong"));
  EXPECT_EQ(rig.input.Count(), 0u);

  // The service's report answers "limit": "closed" is the last frame.
  ASSERT_TRUE(rig.WaitReports(1));
  {
    task::MutexLock lock(rig.mu);
    rig.reportReason = "limit";
  }
  ASSERT_TRUE(rig.clk.WaitForWaiters(3));  // the certificate keeper, the send loop and the report loop
  rig.clk.Advance(remote::kReportEvery);
  auto closed = v.Next("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value("reason", ""), "limit");
  EXPECT_FALSE(v.ws->Read(within()));
  EXPECT_EQ(rig.WaitEvent("remote:ended"), "The session reached your network's time limit");
}

// A raw HTTP/1.0 exchange from one address: status line and body.
std::pair<std::string, std::string> exchange(const std::string& addr, const std::string& from,
                                             const std::string& method, const std::string& path,
                                             const std::string& hostHeader) {
  netio::DialOptions o;
  o.localIP = from;
  auto c = netio::TCPStream::Dial(within(), addr, o);
  if (!c) return {c.error().message(), ""};
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + hostHeader + "\r\n\r\n";
  (void)(*c)->Write(within(), {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  std::string all;
  std::uint8_t buf[8192];
  while (auto n = (*c)->Read(within(), buf)) all.append(reinterpret_cast<char*>(buf), *n);
  auto eol = all.find("\r\n");
  auto body = all.find("\r\n\r\n");
  return {all.substr(0, eol), body == std::string::npos ? "" : all.substr(body + 4)};
}

TEST(Host, PeerRoutes) {
  Rig rig;
  rig.Start();
  std::string addr = rig.host->PeerAddress();
  const std::string& host = addr;  // the mesh address and the listener's port
  struct Case {
    const char* from;
    const char* method;
    const char* path;
    std::string hostHeader;
    const char* status;
    const char* body;  // a part of it
  } cases[] = {
      {kStranger, "GET", "/", host, "HTTP/1.0 403 Forbidden", "not a machine in this network"},
      {kStranger, "GET", "/remote/v0/os", host, "HTTP/1.0 403 Forbidden", "not a machine in this network"},
      {kStranger, "GET", "/remote/v0/connect", host, "HTTP/1.0 403 Forbidden", "not a machine in this network"},
      {kStranger, "GET", "/assets/viewercore.js", host, "HTTP/1.0 200 OK", ""},
      {kLaptop, "GET", "/remote/v0/os", host, "HTTP/1.0 200 OK", "linux"},
      {kLaptop, "GET", "/", host, "HTTP/1.0 200 OK", "<base href=\"/assets/\">"},
      {kLaptop, "GET", "/remote/v0/os", "evil.example:" + netio::SplitHostPort(addr)->second,
       "HTTP/1.0 403 Forbidden", "not a name of this machine"},
      {kLaptop, "POST", "/remote/v0/os", host, "HTTP/1.0 405 Method Not Allowed", ""},
      {kLaptop, "GET", "/elsewhere", host, "HTTP/1.0 404 Not Found", ""},
      {kLaptop, "GET", "/assets/none.js", host, "HTTP/1.0 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = exchange(addr, c.from, c.method, c.path, c.hostHeader);
    EXPECT_EQ(status, c.status) << c.from << " " << c.method << " " << c.path;
    EXPECT_NE(body.find(c.body), std::string::npos) << c.path << ": " << body;
  }
  // The workspace's rules: a peer without its "remote-from:" is refused.
  {
    task::MutexLock lock(rig.mu);
    rig.features = {"remote-rules"};
  }
  auto [status, body] = exchange(addr, kLaptop, "GET", "/remote/v0/connect", host);
  EXPECT_EQ(status, "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(body, "your workspace's access rules don't let laptop control this computer");
  // An upgrade from a page of another origin.
  netio::WSDialOptions o;
  o.origin = "https://evil.example";
  o.localIP = kLaptop;
  {
    task::MutexLock lock(rig.mu);
    rig.features = {};
  }
  auto ws = netio::DialWebSocket(within(), "ws://" + addr + "/remote/v0/connect", o);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find("status 403"), std::string::npos) << ws.error().message();
}

// Requests that announce a body and never send it: every route but the
// app's drop and clipboard routes is decided on the head, so a caller that
// may not use it is answered and cut off at once, and nobody's body is
// waited for where no route takes one. Many of them at once leave the port
// open to the owner's machines.
TEST(Host, CallersAreJudgedBeforeAnyBody) {
  Rig rig;
  rig.Start();
  const std::string addr = rig.host->PeerAddress();
  auto send = [&](const char* from, const std::string& head) {
    netio::DialOptions o;
    o.localIP = from;
    auto c = netio::TCPStream::Dial(within(), addr, o);
    EXPECT_TRUE(c);
    if (c) (void)(*c)->Write(within(), {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
    return c ? std::move(*c) : nullptr;
  };
  auto statusOf = [](netio::TCPStream& c) {
    std::string all;
    std::uint8_t buf[4096];
    auto ctx = within();
    while (auto n = c.Read(ctx, buf)) {
      if (*n == 0) break;
      all.append(reinterpret_cast<char*>(buf), *n);
    }
    return all.substr(0, all.find("\r\n"));
  };
  const std::string slowBody = "\r\nHost: " + addr + "\r\nContent-Length: 65536\r\n\r\n";
  struct Case {
    const char* from;
    std::string request;
    const char* status;
  } cases[] = {
      {kStranger, "POST /assets/x HTTP/1.1" + slowBody, "HTTP/1.1 405 Method Not Allowed"},
      {kStranger, "GET /remote/v0/os HTTP/1.1" + slowBody, "HTTP/1.1 403 Forbidden"},
      {kStranger, "PUT /anything HTTP/1.1" + slowBody, "HTTP/1.1 404 Not Found"},
      {kLaptop, "GET /remote/v0/os HTTP/1.1" + slowBody, "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    auto conn = send(c.from, c.request);
    ASSERT_TRUE(conn);
    EXPECT_EQ(statusOf(*conn), c.status) << c.from << " " << c.request.substr(0, c.request.find('\r'));
  }

  std::vector<std::unique_ptr<netio::TCPStream>> held;
  for (int i = 0; i < 64; i++) held.push_back(send(kStranger, "POST /assets/x HTTP/1.1" + slowBody));
  auto [status, body] = exchange(addr, kLaptop, "GET", "/remote/v0/os", addr);
  EXPECT_EQ(status, "HTTP/1.0 200 OK");
  EXPECT_EQ(body, "linux");
}

// A file dropped through the host's port streams for as long as bytes keep
// coming (here 20 minutes of the clock); a body that then sends nothing for
// the idle time-out ends.
TEST(Host, ADroppedFileHasNoOverallLimitOnlyAnIdleOne) {
  Rig rig;
  task::Mutex mu;
  task::CondVar cv;
  std::size_t got = 0;
  auto start = rig.MakeEnv();
  start.peerServes = [](std::string_view path) { return path == "/drop/v0"; };
  start.peerAdmit = [](const netio::Request&) { return netio::Admission{std::nullopt, 1 << 20, false, true}; };
  start.peerHandle = [&](const task::Context&, const netio::Request& req) {
    char buf[64];
    for (;;) {
      auto n = req.stream->Read(buf);
      if (!n) return netio::Response(408);
      if (*n == 0) return netio::Response(204);
      {
        task::MutexLock l(mu);
        got += *n;
      }
      cv.NotifyAll();
    }
  };
  auto h = Host::Start(std::move(start), kMesh, false);
  ASSERT_TRUE(h) << h.error().message();
  netio::DialOptions o;
  o.localIP = kLaptop;
  auto c = netio::TCPStream::Dial(within(), (*h)->PeerAddress(), o);
  ASSERT_TRUE(c);
  auto put = [&](const std::string& bytes) {
    ASSERT_TRUE((*c)->Write(within(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  };
  auto waitGot = [&](std::size_t n) {
    task::UniqueLock l(mu);
    return cv.native().wait_for(l.native(), 10s, [&]() QM_REQUIRES(mu) { return got >= n; });
  };
  put("POST /drop/v0 HTTP/1.1\r\nHost: " + (*h)->PeerAddress() + "\r\nContent-Length: 1000\r\n\r\nx");
  ASSERT_TRUE(waitGot(1));
  for (std::size_t i = 2; i <= 25; i++) {
    rig.clk.Advance(50s);
    put("x");
    ASSERT_TRUE(waitGot(i)) << "the body ended after " << (i - 1) * 50 << " s";
  }
  rig.clk.Advance(peergate::kStreamIdleTimeout);
  std::string all;
  std::uint8_t buf[512];
  while (auto n = (*c)->Read(within(), buf)) {
    if (*n == 0) break;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_TRUE(all.starts_with("HTTP/1.1 408")) << all;
  (*h)->Close();
}

TEST(Host, TheCaptureRouteTakesOnlyGET) {
  Rig rig;
  rig.Start();
  const std::string url = rig.host->CaptureURL();  // ws://<addr>/capture?token=...
  const auto slash = url.find('/', 5);
  const std::string addr = url.substr(5, slash - 5);
  auto [status, body] = exchange(addr, "127.0.0.1", "POST", url.substr(slash), addr);
  EXPECT_EQ(status, "HTTP/1.0 405 Method Not Allowed");
}

TEST(Host, CertificateKeeperAndBrowserURL) {
  Rig rig;
  {
    task::MutexLock lock(rig.mu);
    rig.certReady = false;
  }
  rig.Start();
  ASSERT_TRUE(rig.log.WaitFor("remote desktop: no HTTPS certificate, browsers can't connect: the service has no certificate", 10s));
  EXPECT_EQ(rig.host->BrowserURL(), "");
  netio::UpgradeRequest tls;
  tls.tls = true;
  tls.host = kMesh;
  auto hp = netio::SplitHostPort(rig.host->PeerAddress());
  tls.port = static_cast<std::uint16_t>(std::stoi(hp->second));
  tls.target = "/assets/viewercore.js";
  tls.headers = {{"Host", rig.host->PeerAddress()}, {"Connection", "close"}};
  tls.extraCAFile = rig.pki.caFile;
  EXPECT_FALSE(netio::DialUpgrade(within(), tls));  // no certificate yet

  {
    task::MutexLock lock(rig.mu);
    rig.certReady = true;
  }
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  rig.clk.Advance(kCertRetryEvery - 1ms);
  EXPECT_EQ(rig.host->BrowserURL(), "");
  rig.clk.Advance(1ms);
  EXPECT_TRUE(testwait::Eventually([&] { return !rig.host->BrowserURL().empty(); }));
  EXPECT_EQ(rig.host->BrowserURL(), "https://host.example.ts.net:41115");
  auto got = netio::DialUpgrade(within(), tls);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);

  // Closing ends the keeper in the middle of its 12-hour wait.
  ASSERT_TRUE(rig.clk.WaitForWaiters(1));
  auto t0 = std::chrono::steady_clock::now();
  rig.host->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Host, ThisMachineAsViewer) {
  Rig rig;
  {
    task::MutexLock lock(rig.mu);
    rig.features = {"remote-self"};
    rig.settings.allowed = {kLaptopFQDN, ""};
  }
  // The loopback port taken: the host still starts, without it.
  auto taken = netio::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(*taken, reinterpret_cast<sockaddr*>(&a), &len);
  Env env = rig.MakeEnv();
  env.selfListenAt = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto h = Host::Start(env, kMesh, true);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->SelfAddress(), "");
  (*h)->Close();
  ::close(*taken);

  rig.Start(true);
  ASSERT_NE(rig.host->SelfAddress(), "");
  netio::WSDialOptions o;
  o.origin = "quillmere://app";
  auto ws = netio::DialWebSocket(within(), "ws://" + rig.host->SelfAddress() + "/remote/v0/connect", o);
  ASSERT_TRUE(ws) << ws.error().message();
  Viewer v{std::move(*ws), {}};
  // Always asked, never reported, no input.
  auto req = rig.WaitEvent("remote:request");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->value("fqdn", "x"), "");
  EXPECT_EQ(req->value("os", ""), "linux");
  rig.host->Decide(req->value("id", ""), true);
  ASSERT_TRUE(v.Next("accepted"));
  v.Send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  v.Send({{"t", "ping"}, {"n", 1}});
  ASSERT_TRUE(v.Next("pong"));
  EXPECT_EQ(rig.input.Count(), 0u);
  // No sound either: it holds what this viewer plays.
  ASSERT_EQ(v.UntilKey(1).size(), 1u) << "the capture is connected";
  v.Send({{"t", "audio"}, {"on", true}});
  v.Send({{"t", "keyframe"}, {"s", 0}});
  auto frames = v.UntilKey(2);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), kSound), 0);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f[0] == 1; }), 2);
  // Stop ends it without a "closed" message.
  rig.host->Stop();
  EXPECT_FALSE(v.Next("closed"));
  ASSERT_TRUE(rig.WaitEvent("remote:end"));
  EXPECT_EQ(rig.watches, 0);
  task::MutexLock lock(rig.mu);
  EXPECT_TRUE(rig.reports.empty());
}

}  // namespace
}  // namespace qm::host
