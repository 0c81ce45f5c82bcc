#include "internal/terminal/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/netio/http_server.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::terminal {
namespace {

using namespace std::chrono_literals;

TEST(Dial, Targets) {
  struct Case {
    std::string url, id;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string hostHeader, path;
  };
  const Case cases[] = {
      {"https://coord.example", "s1", true, "coord.example", 443, "coord.example", "/machine/terminal/s1"},
      {"http://coord.example:8080/base/", "s1", false, "coord.example", 8080, "coord.example:8080",
       "/base/machine/terminal/s1"},
      {"http://[fd00::1]", "a/b c", false, "fd00::1", 80, "[fd00::1]", "/machine/terminal/a%2Fb%20c"},
      {"http://h//", "..", false, "h", 80, "h", "/machine/terminal/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseTarget(c.url, c.id);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->hostHeader, c.hostHeader);
    EXPECT_EQ(t->path, c.path);
  }
  for (std::string bad : {"ftp://h", "http://", "https:///x", "coord.example", "http://h:99999"}) {
    auto t = ParseTarget(bad, "s");
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), "terminal: bad URL \"" + bad + "\"");
  }
}

// A coordinator that takes the upgrade, checks the request and echoes each
// frame it reads back with the type turned into data.
class Coordinator {
 public:
  explicit Coordinator(int status = 101, std::string body = {}) {
    auto srv = netio::HTTPServer::Listen("127.0.0.1:0", [this, status, body](const task::Context&,
                                                                              const netio::Request& req) {
      {
        std::lock_guard lock(mu_);
        seen_ = req;
      }
      netio::Response r(status);
      r.body = body;
      if (status != 101) return r;
      r.Set("Upgrade", "quillmere-terminal").Set("Connection", "Upgrade");
      r.upgrade = [](const task::Context&, std::unique_ptr<netio::Stream> s) {
        Conn c(std::move(s), clock::System());
        for (;;) {
          auto f = c.Read(10s);
          if (!f) return;
          if (!c.Write(FrameType::Data, f->payload)) return;
        }
      };
      return r;
    });
    EXPECT_TRUE(srv);
    srv_ = std::move(*srv);
  }
  std::string URL() const { return "http://" + srv_->Address(); }
  netio::Request Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  netio::Request seen_;
  std::unique_ptr<netio::HTTPServer> srv_;
};

TEST(Dial, UpgradesAndCarriesFrames) {
  Coordinator coord;
  auto c = Dial(task::Context(), coord.URL() + "/", "tok-1", "sess 1");
  ASSERT_TRUE(c) << c.error().message();
  auto seen = coord.Seen();
  EXPECT_EQ(seen.target, "/machine/terminal/sess%201");
  EXPECT_EQ(seen.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.Get("Upgrade"), "quillmere-terminal");
  EXPECT_EQ(seen.Get("Connection"), "Upgrade");

  // 150,000 bytes go out as 65,536 + 65,536 + 18,928, and come back whole.
  std::vector<std::uint8_t> data(150000);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE((*c)->WriteData(data));
  ASSERT_TRUE((*c)->WriteData({}));  // nothing at all
  ASSERT_TRUE((*c)->Write(FrameType::Keepalive, {}));
  std::vector<std::uint8_t> back;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; i++) {
    auto f = (*c)->Read(10s);
    ASSERT_TRUE(f) << f.error().message();
    sizes.push_back(f->payload.size());
    back.insert(back.end(), f->payload.begin(), f->payload.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928, 0}));
  EXPECT_EQ(back, data);

  // Close ends a read in progress.
  auto pending = std::async(std::launch::async, [&] { return (*c)->Read(1h); });
  (*c)->Close();
  EXPECT_FALSE(pending.get());
}

TEST(Dial, RefusalCarriesStatusAndTrimmedBody) {
  Coordinator coord(403, "  " + std::string(600, 'n'));
  auto c = Dial(task::Context(), coord.URL(), "tok", "s");
  ASSERT_FALSE(c);
  const auto* refused = c.error().As<RefusedError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 403);
  EXPECT_EQ(refused->Message, std::string(510, 'n'));  // 512 bytes kept, then trimmed
  EXPECT_EQ(c.error().message(), "terminal: the coordinator refused (403): " + std::string(510, 'n'));
}

// A server that reads one request and never answers it.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      conn_ = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      if (conn_ >= 0 && ::read(conn_, buf, sizeof buf) > 0) received_.set_value();
    });
  }
  ~Silent() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::future<void> Received() { return received_.get_future(); }

 private:
  int fd_ = -1, conn_ = -1, port_ = 0;
  std::promise<void> received_;
  std::thread t_;
};

TEST(Dial, SilentServerIsGivenUpAfterTwentySeconds) {
  clock::FakeClock clk;
  Silent silent;
  auto received = silent.Received();
  auto ctx = task::WithClock(task::Context(), clk);
  auto dial = std::async(std::launch::async, [&] {
    return Dial(ctx, "http://127.0.0.1:" + std::to_string(silent.port()), "tok", "s");
  });
  // The request is out, so the exchange's 20 s run from now.
  received.wait();
  clk.Advance(20s - 1ms);
  EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout);
  clk.Advance(1ms);
  auto c = dial.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().As<RefusedError>(), nullptr);
}

}  // namespace
}  // namespace qm::terminal
