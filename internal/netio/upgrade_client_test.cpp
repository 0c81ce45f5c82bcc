#include "internal/netio/upgrade_client.h"
#include "internal/netio/tls_test_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace qm::netio {
namespace {

// Accepts one connection on 127.0.0.1 and runs `fn` on it in a thread.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> fn) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, fn] {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      fn(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    th_.join();
    ::close(lfd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::thread th_;
};

// Reads up to and including the blank line that ends a request head.
template <class ReadFn>
std::string readHead(ReadFn read) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && read(&c, 1) == 1) got += c;
  return got;
}

std::string readAll(Stream& s, std::size_t n) {
  std::string out;
  std::uint8_t buf[8192];
  while (out.size() < n) {
    auto r = s.Read(task::Context(), std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

errors::Expected<void> writeText(Stream& s, std::string_view t) {
  return s.Write(task::Context(), std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

UpgradeRequest relayRequest(std::uint16_t port) {
  UpgradeRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  r.target = "/relay";
  r.headers = {{"Host", "relay.test:1"}, {"Upgrade", "corvale-relay"}, {"Connection", "Upgrade"}};
  return r;
}

TEST(UpgradeClient, PlainUpgradeDeliversBytesBehindTheHeadFirst) {
  std::string request;
  OneShotServer srv([&](int fd) {
    request = readHead([&](char* c, int n) { return ::read(fd, c, n); });
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: corvale-relay\r\nConnection: Upgrade\r\n\r\nEARLY";
    ::write(fd, resp.data(), resp.size());
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) ::write(fd, buf, static_cast<std::size_t>(n));
  });
  auto r = DialUpgrade(task::Context(), relayRequest(srv.port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(request,
            "GET /relay HTTP/1.1\r\nHost: relay.test:1\r\nUpgrade: corvale-relay\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->StatusText(), "101 Switching Protocols");
  EXPECT_EQ(r->remote.String(), fmt::format("127.0.0.1:{}", srv.port()));
  ASSERT_TRUE(r->stream);
  EXPECT_EQ(readAll(*r->stream, 5), "EARLY");
  ASSERT_TRUE(writeText(*r->stream, "ping"));
  EXPECT_EQ(readAll(*r->stream, 4), "ping");
}

TEST(UpgradeClient, OtherAnswersAndBadInput) {
  {
    OneShotServer srv([](int fd) {
      readHead([&](char* c, int n) { return ::read(fd, c, n); });
      std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope\n";
      ::write(fd, resp.data(), resp.size());
    });
    auto r = DialUpgrade(task::Context(), relayRequest(srv.port()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->StatusText(), "404 Not Found");
    EXPECT_EQ(r->body, "nope\n");
    EXPECT_FALSE(r->stream);
  }
  {
    // A body longer than the limit is cut; the connection is not read to the end.
    OneShotServer srv([](int fd) {
      readHead([&](char* c, int n) { return ::read(fd, c, n); });
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
      ::write(fd, resp.data(), resp.size());
    });
    auto req = relayRequest(srv.port());
    req.maxBody = 10;
    auto r = DialUpgrade(task::Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StatusText(), "200 OK");
    EXPECT_EQ(r->body, std::string(10, 'x'));
  }
  for (std::string garbage : {"garbage\r\n\r\n", "HTTP/1.1 101 Switching"}) {
    OneShotServer srv([&](int fd) {
      readHead([&](char* c, int n) { return ::read(fd, c, n); });
      ::write(fd, garbage.data(), garbage.size());
      ::shutdown(fd, SHUT_WR);
    });
    auto r = DialUpgrade(task::Context(), relayRequest(srv.port()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("upgrade: malformed HTTP response"), std::string::npos) << r.error().message();
  }
  {
    // Header text that would split the request is refused before dialling.
    auto req = relayRequest(1);
    req.headers.push_back({"X-Ticket", "a\r\nEvil: yes"});
    auto r = DialUpgrade(task::Context(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upgrade: bad header X-Ticket");
  }
}

TEST(UpgradeClient, ContextEndsAHangingExchange) {
  OneShotServer srv([](int fd) {
    readHead([&](char* c, int n) { return ::read(fd, c, n); });
    char c;
    ::read(fd, &c, 1);  // until the client goes away
  });
  auto t = task::WithTimeout(task::Context(), std::chrono::milliseconds(200));
  auto r = DialUpgrade(t.ctx, relayRequest(srv.port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(task::DeadlineExceeded)) << r.error().message();
}


// Serves one TLS connection: answers the upgrade with 101 and some early
// bytes, then echoes. Records the ALPN protocols the client offered.
struct TLSUpgradeServer {
  std::string offeredALPN;
  std::string request;
  OneShotServer srv;

  explicit TLSUpgradeServer(const TestPKI& pki)
      : srv([this, &pki](int fd) {
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          SSL_CTX_use_certificate(ctx, pki.cert);
          SSL_CTX_use_PrivateKey(ctx, pki.key);
          SSL_CTX_set_alpn_select_cb(
              ctx,
              [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                 void* arg) -> int {
                static_cast<TLSUpgradeServer*>(arg)->offeredALPN.assign(reinterpret_cast<const char*>(in), inlen);
                *out = in + 1;
                *outlen = in[0];
                return SSL_TLSEXT_ERR_OK;
              },
              this);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) == 1) {
            request = readHead([&](char* c, int n) { return SSL_read(ssl, c, n); });
            std::string resp = "HTTP/1.1 101 Switching Protocols\r\n\r\nEARLY";
            SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
            char buf[16384];
            int n;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) SSL_write(ssl, buf, n);
          }
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        }) {}
};

TEST(UpgradeClient, TLSWithExtraRoot) {
  TestPKI pki("DNS:localhost,IP:127.0.0.1");
  TLSUpgradeServer server(pki);
  auto req = relayRequest(server.srv.port());
  req.tls = true;
  req.host = "localhost";
  req.extraCAFile = pki.caFile;
  auto r = DialUpgrade(task::Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->stream);
  EXPECT_EQ(readAll(*r->stream, 5), "EARLY");
  // Large enough for several records each way, read and written at once.
  std::string big(8 << 20, 'q');
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  std::string echoed;
  std::thread reader([&] { echoed = readAll(*r->stream, big.size()); });
  EXPECT_TRUE(writeText(*r->stream, big));
  reader.join();
  EXPECT_EQ(echoed, big);
  r->stream->Close();
  r->stream.reset();
  EXPECT_EQ(server.offeredALPN, std::string("\x08http/1.1"));
  EXPECT_EQ(server.request.rfind("GET /relay HTTP/1.1\r\n", 0), 0u);
}

TEST(UpgradeClient, TLSVerificationFailures) {
  struct Case {
    const char* name;
    const char* san;
    const char* host;
    bool withCA;
  };
  const Case cases[] = {
      {"unknown root", "DNS:localhost", "localhost", false},
      {"name mismatch", "DNS:other.test", "localhost", true},
      {"address mismatch", "DNS:localhost", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPKI pki(c.san);
    TLSUpgradeServer server(pki);
    auto req = relayRequest(server.srv.port());
    req.tls = true;
    req.host = c.host;
    if (c.withCA) req.extraCAFile = pki.caFile;
    auto r = DialUpgrade(task::Context(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("tls: failed to verify certificate"), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace qm::netio
