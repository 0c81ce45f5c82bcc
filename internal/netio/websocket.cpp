// Websockets: Beast's websocket stream over a duplicate of the connection's
// socket, driven by asynchronous operations on a private I/O thread, so that
// a read waiting for the peer never blocks a write (Beast answers pings and
// close frames while it reads).
#include "internal/netio/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include <fmt/format.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/netio/tcp_stream.h"
#include "internal/netio/tls_pipe.h"
#include "internal/netio/upgraded.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::netio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

const errors::Error WSClosedByPeer("websocket: closed by the peer");
const errors::Error WSMessageTooBig("websocket: message too big");

namespace {

// One operation's outcome, handed from the I/O thread to the caller.
struct OpState {
  task::Mutex mu;
  task::CondVar cv;
  bool done QM_GUARDED_BY(mu) = false;
  error_code ec QM_GUARDED_BY(mu);
  bool text QM_GUARDED_BY(mu) = false;
};

}  // namespace

struct WebSocket::Impl {
  Impl(int fd, int family, std::unique_ptr<Stream> under, std::string remote)
      : under(std::move(under)), fd(fd), remote(std::move(remote)) {
    error_code ec;
    ws.next_layer().assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd, ec);
    if (ec) {
      ::close(fd);
      this->fd = -1;
      closed = true;
    }
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.auto_fragment(false);
    group.Go([this](const task::Context& done) {
      auto guard = asio::make_work_guard(io);
      task::Registration stop = done.OnDone([this] { io.stop(); });
      io.run();
    });
  }
  ~Impl() {
    Close();
    group.Stop();
    pipe.reset();
  }

  void Close() {
    if (under) under->Close();
    if (closed.exchange(true)) return;
    ::shutdown(fd, SHUT_RDWR);
  }

  // Starts an operation on the I/O thread and waits for its end; the end of
  // ctx closes the connection, which ends the operation.
  template <class Start>
  errors::Expected<bool> run(const task::Context& ctx, Start start) {
    auto st = std::make_shared<OpState>();
    task::Registration reg = ctx.OnDone([this] { Close(); });
    asio::post(io, [this, st, start = std::move(start)]() mutable {
      start([this, st](const error_code& ec, std::size_t = 0) {
        {
          task::MutexLock lock(st->mu);
          st->ec = ec;
          st->text = ws.got_text();
          st->done = true;
        }
        st->cv.NotifyAll();
      });
    });
    error_code ec;
    bool text = false;
    {
      task::UniqueLock lock(st->mu);
      st->cv.Wait(lock, [&]() QM_REQUIRES(st->mu) { return st->done; });
      ec = st->ec;
      text = st->text;
    }
    if (!ec) return text;
    if (auto err = ctx.Err()) return errors::Fail(*err);
    if (ec == websocket::error::closed) return errors::Fail(WSClosedByPeer);
    if (ec == websocket::error::message_too_big) return errors::Fail(WSMessageTooBig);
    if (closed.load()) return errors::Fail(ErrClosed);
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return errors::Fail(EndOfStream);
    return errors::Fail(errors::Errorf("websocket: {}", ec.message()));
  }

  asio::io_context io{1};
  websocket::stream<Socket> ws{io};
  std::unique_ptr<Stream> under;  // the connection the socket was taken from
  std::shared_ptr<void> pipe;     // the TLS pipe behind the socket (wss://)
  int fd;
  std::string remote;
  std::atomic<bool> closed{false};
  task::Mutex writeMu;  // one writer at a time
  task::Group group;    // runs io until the websocket goes
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

errors::Expected<WSMessage> WebSocket::Read(const task::Context& ctx) {
  auto buf = std::make_shared<beast::flat_buffer>();
  auto r = impl_->run(ctx, [this, buf](auto done) { impl_->ws.async_read(*buf, std::move(done)); });
  if (!r) return errors::Fail(r.error());
  return WSMessage{*r ? WSKind::Text : WSKind::Binary, beast::buffers_to_string(buf->data())};
}

errors::Expected<void> WebSocket::Write(const task::Context& ctx, WSKind kind, std::span<const std::uint8_t> data) {
  task::MutexLock lock(impl_->writeMu);
  auto r = impl_->run(ctx, [this, kind, data](auto done) {
    impl_->ws.binary(kind == WSKind::Binary);
    impl_->ws.async_write(asio::buffer(data.data(), data.size()), std::move(done));
  });
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Expected<void> WebSocket::WriteText(const task::Context& ctx, std::string_view text) {
  return Write(ctx, WSKind::Text, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

errors::Expected<void> WebSocket::Ping(const task::Context& ctx) {
  task::MutexLock lock(impl_->writeMu);
  auto r = impl_->run(ctx, [this](auto done) { impl_->ws.async_ping({}, [done](const error_code& ec) { done(ec); }); });
  if (!r) return errors::Fail(r.error());
  return {};
}

void WebSocket::CloseGracefully(const task::Context& ctx) {
  {
    task::MutexLock lock(impl_->writeMu);
    if (!impl_->closed.load()) {
      (void)impl_->run(ctx, [this](auto done) {
        impl_->ws.async_close(websocket::close_code::normal, [done](const error_code& ec) { done(ec); });
      });
    }
  }
  Close();
}

void WebSocket::Close() { impl_->Close(); }

void WebSocket::SetReadLimit(std::size_t bytes) {
  asio::post(impl_->io, [this, bytes] { impl_->ws.read_message_max(bytes); });
}

const std::string& WebSocket::RemoteAddress() const { return impl_->remote; }

namespace {

http::request<http::empty_body> beastRequest(const Request& req) {
  http::request<http::empty_body> r;
  r.method_string(req.method);
  r.target(req.target);
  r.version(req.version == 10 ? 10 : 11);
  for (const auto& h : req.headers) r.insert(h.name, h.value);
  return r;
}

int socketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

Response plain(int status, std::string_view text) {
  Response resp(status);
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::string(text);
  return resp;
}

}  // namespace

bool IsWebSocketUpgrade(const Request& req) { return websocket::is_upgrade(beastRequest(req)); }

Response AcceptWebSocket(const Request& req, WSAcceptOptions opts, WSHandler onOpen) {
  if (!IsWebSocketUpgrade(req)) return plain(400, "not a websocket handshake");
  if (opts.checkOrigin && !opts.checkOrigin(req)) return plain(403, "origin not allowed");
  Response resp(101);
  resp.upgradeAnswers = true;
  std::ostringstream head;
  head << beastRequest(req).base();
  resp.upgrade = [head = head.str(), remote = req.remoteAddr, opts = std::move(opts), onOpen = std::move(onOpen)](
                     const task::Context& ctx, std::unique_ptr<Stream> s) {
    TCPStream* tcp = UpgradedTCP(*s);
    if (tcp == nullptr) return;
    int fd = ::dup(tcp->NativeHandle());
    if (fd < 0) return;
    std::string raw = head + tcp->TakePending();
    auto impl = std::make_unique<WebSocket::Impl>(fd, socketFamily(fd), std::move(s), remote);
    impl->ws.read_message_max(opts.readLimit);
    impl->ws.write_buffer_bytes(std::max<std::size_t>(opts.writeBufferBytes, 8));
    impl->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    auto hctx = task::WithTimeout(ctx, opts.handshakeTimeout);
    auto r = impl->run(hctx.ctx, [&impl, &raw](auto done) {
      impl->ws.async_accept(asio::buffer(raw), [done](const error_code& ec) { done(ec); });
    });
    hctx.cancel();
    if (!r) {
      opts.logf("websocket: handshake with {}: {}", remote, r.error());
      return;
    }
    onOpen(ctx, std::make_unique<WebSocket>(std::move(impl)));
  };
  return resp;
}

errors::Expected<std::unique_ptr<WebSocket>> DialWebSocket(const task::Context& ctx, std::string_view url,
                                                         const WSDialOptions& opts) {
  auto fail = [&](const errors::Error& e) {
    return errors::Fail(errors::Wrapf(e, "websocket dial {}: {}", url, e));
  };
  const bool secure = url.starts_with("wss://");
  if (!secure && !url.starts_with("ws://")) return fail(errors::Errorf("only ws:// and wss:// addresses"));
  std::string_view rest = url.substr(secure ? 6 : 5);
  std::size_t cut = rest.find_first_of("/?");
  std::string hostport(rest.substr(0, cut));
  std::string target = cut == std::string_view::npos ? "/" : std::string(rest.substr(cut));
  if (target.starts_with('?')) target = "/" + target;
  std::string dialAddr = hostport;
  auto split = SplitHostPort(hostport);
  if (!split) dialAddr = JoinHostPort(hostport, secure ? "443" : "80");
  std::string host = split ? split->first : hostport;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  auto hctx = task::WithTimeout(ctx, opts.handshakeTimeout);
  std::unique_ptr<WebSocket::Impl> impl;
  if (secure) {
    TLSPipeOptions t;
    t.serverName = opts.tlsServerName.empty() ? host : opts.tlsServerName;
    t.extraCAFile = opts.extraCAFile;
    t.localIP = opts.localIP;
    auto piped = DialTLSPipe(hctx.ctx, dialAddr, t);
    if (!piped) return fail(piped.error());
    impl = std::make_unique<WebSocket::Impl>(piped->first, AF_UNIX, nullptr, dialAddr);
    impl->pipe = std::move(piped->second);
  } else {
    DialOptions dopts;
    dopts.localIP = opts.localIP;
    auto tcp = TCPStream::Dial(hctx.ctx, dialAddr, dopts);
    if (!tcp) return fail(tcp.error());
    int fd = ::dup((*tcp)->NativeHandle());
    if (fd < 0) return fail(errors::Error::FromErrno(errno, "dup"));
    std::string remote = (*tcp)->RemoteAddress();
    impl = std::make_unique<WebSocket::Impl>(fd, socketFamily(fd), std::move(*tcp), remote);
  }
  impl->ws.read_message_max(opts.readLimit);
  impl->ws.set_option(websocket::stream_base::decorator([o = opts](websocket::request_type& req) {
    req.set(http::field::user_agent, "quillmere");
    if (!o.origin.empty()) req.set(http::field::origin, o.origin);
    for (const auto& [k, v] : o.headers) req.set(k, v);
  }));
  auto res = std::make_shared<websocket::response_type>();
  auto r = impl->run(hctx.ctx, [&impl, res, hostport, target](auto done) {
    impl->ws.async_handshake(*res, hostport, target, [done](const error_code& ec) { done(ec); });
  });
  hctx.cancel();
  if (!r) {
    if (res->result_int() != 0 && res->result_int() != 101) {
      int code = static_cast<int>(res->result_int());
      return fail(errors::Error::WithPayload(fmt::format("bad handshake: status {}", code), WSHandshakeStatus{code}));
    }
    return fail(r.error());
  }
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace qm::netio
