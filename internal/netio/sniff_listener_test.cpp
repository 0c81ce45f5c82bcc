#include "internal/netio/sniff_listener.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/netio/tcp_stream.h"
#include "internal/netio/tls_test_helper.h"
#include "internal/netio/upgrade_client.h"
#include "internal/netio/websocket.h"
#include "internal/task/mutex.h"

namespace qm::netio {
namespace {

using namespace std::chrono_literals;

task::Context within(std::chrono::milliseconds d = 10s) { return task::WithTimeout(task::Context(), d).ctx; }

struct Rig {
  TestPKI pki{"DNS:host.example,IP:127.0.0.1"};
  task::Mutex mu;
  std::shared_ptr<const Certificate> cert QM_GUARDED_BY(mu);
  std::unique_ptr<HTTPServer> srv;
  std::unique_ptr<SniffListener> ln;

  explicit Rig(std::chrono::milliseconds firstByte = 10s) {
    srv = HTTPServer::Serve([](const task::Context&, const Request& req) {
      Response r(200);
      r.body = req.remoteAddr + " " + std::string(req.Path());
      return r;
    });
    SniffOptions o;
    o.firstByteTimeout = firstByte;
    o.getCertificate = [this]() -> errors::Expected<std::shared_ptr<const Certificate>> {
      task::MutexLock lock(mu);
      if (!cert) return errors::Fail(errors::Errorf("no certificate yet"));
      return cert;
    };
    auto l = SniffListener::Listen("127.0.0.1:0", *srv, o);
    EXPECT_TRUE(l) << l.error().message();
    ln = std::move(*l);
  }
  ~Rig() {
    ln->Close();
    srv->Close();
  }
  void SetCert() {
    auto c = Certificate::Parse(PEMOf(pki.cert) + PEMOf(pki.ca), PEMOf(pki.key));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->DNSNames(), std::vector<std::string>{"host.example"});
    task::MutexLock lock(mu);
    cert = *c;
  }
  errors::Expected<UpgradeResponse> Get(bool tls, const std::string& path) {
    UpgradeRequest req;
    req.tls = tls;
    req.host = "127.0.0.1";
    req.port = ln->Port();
    req.target = path;
    req.headers = {{"Host", "127.0.0.1"}, {"Connection", "close"}};
    req.extraCAFile = pki.caFile;
    return DialUpgrade(within(), req);
  }
};

TEST(SniffListener, PlainAndTLSOnOnePort) {
  Rig rig;
  // Before the first certificate TLS fails at the handshake, plain HTTP works.
  auto early = rig.Get(true, "/a");
  EXPECT_FALSE(early);
  auto plain = rig.Get(false, "/b");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 200);
  EXPECT_TRUE(plain->body.starts_with("127.0.0.1:")) << plain->body;
  EXPECT_TRUE(plain->body.ends_with(" /b")) << plain->body;

  rig.SetCert();
  auto tls = rig.Get(true, "/c");
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->status, 200);
  // The request reports the TCP peer, not the bridge.
  EXPECT_TRUE(tls->body.starts_with("127.0.0.1:")) << tls->body;
  EXPECT_TRUE(tls->body.ends_with(" /c")) << tls->body;
}

TEST(SniffListener, SilentConnectionIsClosed) {
  Rig rig(300ms);
  auto c = TCPStream::Dial(within(), rig.ln->Address());
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  std::uint8_t b[16];
  auto r = (*c)->Read(within(), b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(EndOfStream)) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(SniffListener, WebSocketsPlainAndTLS) {
  // Websockets whose connections went through the sniffer work both ways,
  // plain and over TLS (ws:// and wss://); closing the listener and the
  // server ends them.
  TestPKI pki{"DNS:host.example,IP:127.0.0.1"};
  auto cert = Certificate::Parse(PEMOf(pki.cert), PEMOf(pki.key));
  ASSERT_TRUE(cert);
  auto srv = HTTPServer::Serve([](const task::Context&, const Request& req) {
    return AcceptWebSocket(req, {}, [](const task::Context& ctx, std::unique_ptr<WebSocket> ws) {
      while (auto m = ws->Read(ctx)) {
        if (!ws->WriteText(ctx, "echo " + m->data)) return;
      }
    });
  });
  SniffOptions o;
  o.getCertificate = [&]() -> errors::Expected<std::shared_ptr<const Certificate>> { return *cert; };
  auto ln = SniffListener::Listen("127.0.0.1:0", *srv, o);
  ASSERT_TRUE(ln);
  struct Case {
    std::string url;
    std::string serverName;
  } cases[] = {
      {"ws://" + (*ln)->Address() + "/x", ""},
      {"wss://" + (*ln)->Address() + "/x", ""},             // checked as the address
      {"wss://" + (*ln)->Address() + "/x", "host.example"},  // checked as the name
  };
  std::vector<std::unique_ptr<WebSocket>> open;
  for (const auto& c : cases) {
    WSDialOptions d;
    d.extraCAFile = pki.caFile;
    d.tlsServerName = c.serverName;
    auto ws = DialWebSocket(within(), c.url, d);
    ASSERT_TRUE(ws) << c.url << ": " << ws.error().message();
    std::string big(100000, 'b');
    ASSERT_TRUE((*ws)->WriteText(within(), big));
    auto m = (*ws)->Read(within());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "echo " + big);
    open.push_back(std::move(*ws));
  }
  // A name the certificate does not carry, and no trusted root.
  for (auto [name, ca] : {std::pair{"other.example", pki.caFile}, std::pair{"host.example", std::string()}}) {
    WSDialOptions d;
    d.extraCAFile = ca;
    d.tlsServerName = name;
    EXPECT_FALSE(DialWebSocket(within(), "wss://" + (*ln)->Address() + "/x", d)) << name;
  }
  (*ln)->Close();
  srv->Close();
  for (auto& ws : open) EXPECT_FALSE(ws->Read(within()));
}

}  // namespace
}  // namespace qm::netio
