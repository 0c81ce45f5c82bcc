// The sniffing listener: Asio accepts and looks at connections on one I/O
// thread; TLS connections are bridged to the HTTP server over a socket pair.
#include "internal/netio/sniff_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/netio/tcp_stream.h"
#include "internal/task/group.h"

namespace qm::netio {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

std::string sourceOf(const tcp::socket& s) {
  error_code ec;
  auto a = s.remote_endpoint(ec).address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return ec ? std::string() : a.to_string();
}

constexpr unsigned char kTLSHandshake = 0x16;

using TLSStream = ssl::stream<tcp::socket>;
using Local = asio::local::stream_protocol::socket;

}  // namespace

struct SniffListener::Impl {
  Impl(HTTPServer& server, SniffOptions o) : server(server), opts(std::move(o)) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_cert_cb(tls.native_handle(), &Impl::certCallback, this);
  }

  static int certCallback(SSL* s, void* arg) {
    auto* m = static_cast<Impl*>(arg);
    if (!m->opts.getCertificate) return 0;
    auto cert = m->opts.getCertificate();
    if (!cert) return 0;
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* x : (*cert)->Intermediates()) sk_X509_push(chain, x);
    int ok = SSL_use_cert_and_key(s, (*cert)->Leaf(), (*cert)->Key(), chain, 1);
    sk_X509_free(chain);
    return ok == 1 ? 1 : 0;
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sniff(tcp::socket s);
  asio::awaitable<void> bridge(std::shared_ptr<TLSStream> t, std::string remote, std::string local);

  HTTPServer& server;
  SniffOptions opts;
  ssl::context tls{ssl::context::tls_server};
  // The connections looked at or in a handshake, oldest first (I/O thread
  // only, outliving the coroutines); close ends one so that a newer one can
  // take its place.
  struct Pending {
    std::string source;
    std::function<void()> close;
    bool listed = true;
  };
  std::list<std::shared_ptr<Pending>> pending;
  void giveWay(const std::string& source);
  // Destroyed before the TLS context: its coroutines hold TLS streams.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Runs io until Close ends the group's context.
  task::Group group;
};

asio::awaitable<void> SniffListener::Impl::acceptLoop() {
  auto backoff = 5ms;
  asio::steady_timer wait(io);
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory, or a connection that went away:
      // try again after a capped backoff.
      wait.expires_after(backoff);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1s));
      continue;
    }
    backoff = 5ms;
    giveWay(sourceOf(s));
    asio::co_spawn(io, sniff(std::move(s)), asio::detached);
  }
}

void SniffListener::Impl::giveWay(const std::string& source) {
  auto drop = [this](std::list<std::shared_ptr<Pending>>::iterator it) {
    auto p = *it;
    pending.erase(it);
    p->listed = false;
    if (p->close) p->close();
  };
  if (opts.maxPendingPerSource > 0) {
    std::size_t n = 0;
    auto first = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if ((*it)->source != source) continue;
      if (n++ == 0) first = it;
    }
    if (n >= opts.maxPendingPerSource) {
      drop(first);
      return;
    }
  }
  if (!pending.empty() && pending.size() >= opts.maxPending) drop(pending.begin());
}

asio::awaitable<void> SniffListener::Impl::sniff(tcp::socket s) {
  auto entry = std::make_shared<Pending>();
  entry->source = sourceOf(s);
  entry->close = [&s] {
    error_code ignored;
    s.close(ignored);
  };
  pending.push_back(entry);
  struct Count {
    Impl& m;
    std::shared_ptr<Pending> p;
    void Done() {
      if (p->listed) m.pending.remove(p);
      p->listed = false;
      p->close = nullptr;
    }
    ~Count() { Done(); }
  } count{*this, entry};

  error_code ec;
  std::string remote = endpointText(s.remote_endpoint(ec));
  std::string local = endpointText(s.local_endpoint(ec));
  s.set_option(tcp::no_delay(true), ec);

  asio::steady_timer timer(io);
  timer.expires_after(opts.firstByteTimeout);
  timer.async_wait([&s](const error_code& e) {
    error_code ignored;
    if (!e) s.cancel(ignored);
  });
  co_await s.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) co_return;
  unsigned char first = 0;
  ssize_t n = ::recv(s.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n != 1) co_return;

  if (first != kTLSHandshake) {
    int fd = s.release(ec);
    if (ec) co_return;
    server.ServeConnection(fd, remote, local);
    co_return;
  }

  auto t = std::make_shared<TLSStream>(std::move(s), tls);
  entry->close = [t] {
    error_code ignored;
    t->lowest_layer().close(ignored);
  };
  timer.expires_after(opts.handshakeTimeout);
  timer.async_wait([t](const error_code& e) {
    error_code ignored;
    if (!e) t->lowest_layer().close(ignored);
  });
  co_await t->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) co_return;
  count.Done();
  co_await bridge(std::move(t), std::move(remote), std::move(local));
}

// Copies bytes both ways between the TLS connection and the HTTP server's
// end of a socket pair until either side ends.
asio::awaitable<void> SniffListener::Impl::bridge(std::shared_ptr<TLSStream> t, std::string remote, std::string local) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) co_return;
  auto inner = std::make_shared<Local>(io);
  error_code ec;
  inner->assign(asio::local::stream_protocol(), sv[0], ec);
  if (ec) {
    ::close(sv[0]);
    ::close(sv[1]);
    co_return;
  }
  server.ServeConnection(sv[1], std::move(remote), std::move(local));

  // Client to server: the client's end becomes the server's end of stream.
  asio::co_spawn(
      io,
      [t, inner]() -> asio::awaitable<void> {
        std::array<char, 16384> buf;
        error_code ec;
        for (;;) {
          std::size_t n = co_await t->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          co_await asio::async_write(*inner, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        inner->shutdown(Local::shutdown_send, ec);
      },
      asio::detached);

  // Server to client: when the server ends, the whole connection ends.
  std::array<char, 16384> buf;
  for (;;) {
    std::size_t n = co_await inner->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*t, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  t->lowest_layer().close(ec);
  inner->close(ec);
}

SniffListener::SniffListener(std::unique_ptr<Impl> impl, std::string address, std::uint16_t port)
    : impl_(std::move(impl)), address_(std::move(address)), port_(port) {}

SniffListener::~SniffListener() { Close(); }

errors::Expected<std::unique_ptr<SniffListener>> SniffListener::Listen(std::string_view address, HTTPServer& server,
                                                                       SniffOptions opts) {
  int family = AF_INET;
  auto fd = ListenTCP(address, &family);
  if (!fd) return errors::Fail(fd.error());
  auto impl = std::make_unique<Impl>(server, std::move(opts));
  error_code ec;
  impl->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return errors::Fail(errors::Wrapf(errors::Error::FromErrno(ec.value()), "listen tcp {}: {}", address,
                                      errors::Error::FromErrno(ec.value())));
  }
  auto ep = impl->acceptor.local_endpoint(ec);
  asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
  impl->group.Go([raw = impl.get()](const task::Context& ctx) {
    auto guard = asio::make_work_guard(raw->io);
    task::Registration stop = ctx.OnDone([raw] { raw->io.stop(); });
    raw->io.run();
  });
  return std::unique_ptr<SniffListener>(new SniffListener(std::move(impl), endpointText(ep), ep.port()));
}

void SniffListener::Close() {
  if (!impl_) return;
  impl_->group.Stop();
  // Destroying the I/O context ends every coroutine and closes its sockets.
  impl_.reset();
}

}  // namespace qm::netio
