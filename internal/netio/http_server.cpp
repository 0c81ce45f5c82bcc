// The HTTP server: Asio reads heads and bodies and writes answers on one I/O
// thread (a coroutine per connection), handlers run on the worker pool.
#include "internal/netio/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/netio/tcp_stream.h"
#include "internal/netio/upgraded.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/pool.h"

namespace qm::netio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (beast::iequals(h.name, name)) return h.value;
  }
  return {};
}

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

Response& Response::Set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return beast::iequals(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

const errors::Error ErrBodyCutShort("the body was cut short");
const errors::Error ErrBodyIdle("the body stopped arriving");

namespace {

// The stream a handler receives after an upgrade; the server keeps a weak
// reference so that it can close the connection when it stops.
class UpgradedStream final : public Stream {
 public:
  explicit UpgradedStream(std::shared_ptr<TCPStream> s) : s_(std::move(s)) {}
  TCPStream* tcp() const { return s_.get(); }
  errors::Expected<std::size_t> Read(const task::Context& ctx, std::span<std::uint8_t> buf) override {
    return s_->Read(ctx, buf);
  }
  errors::Expected<void> Write(const task::Context& ctx, std::span<const std::uint8_t> data) override {
    return s_->Write(ctx, data);
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<TCPStream> s_;
};

}  // namespace

TCPStream* UpgradedTCP(Stream& s) {
  if (auto* u = dynamic_cast<UpgradedStream*>(&s)) return u->tcp();
  return dynamic_cast<TCPStream*>(&s);
}

namespace {

// A streamed request's body, read from the connection the server handed
// over. A watchdog timer on the handler's clock ends the reads (not the
// connection: the handler still answers) when no byte arrived for the idle
// time-out; it re-arms itself from the time of
// the last byte, so there is one timer per idle window, not one per read.
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(std::shared_ptr<TCPStream> s, std::uint64_t length, const task::Context& ctx,
               std::chrono::milliseconds idle)
      : s_(std::move(s)), left_(length), w_(std::make_shared<watch>()) {
    auto c = task::WithCancel(ctx);
    ctx_ = c.ctx;
    w_->clk = &ctx.Clock();
    w_->idle = idle;
    w_->stop = c.cancel;
    w_->last = w_->clk->MonoNow();
    if (idle.count() > 0 && length > 0) {
      task::MutexLock l(w_->mu);
      arm(w_, w_->last + idle);
    }
  }
  ~StreamedBody() override {
    clock::Timer t;
    {
      task::MutexLock l(w_->mu);
      w_->done = true;
      t = std::move(w_->timer);
    }
    w_->stop();  // lets the body's context go
  }

  errors::Expected<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return 0;
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    auto got = s_->Read(ctx_, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), n));
    if (!got) {
      {
        task::MutexLock l(w_->mu);
        if (w_->fired) return errors::Fail(ErrBodyIdle);
      }
      if (got.error().Is(EndOfStream)) return errors::Fail(ErrBodyCutShort);
      return got;
    }
    left_ -= *got;
    if (w_->idle.count() > 0) {
      auto now = w_->clk->MonoNow();
      task::MutexLock l(w_->mu);
      w_->last = now;
    }
    return *got;
  }
  std::uint64_t Remaining() const override { return left_; }

 private:
  struct watch {
    task::Mutex mu;
    const clock::Clock* clk = nullptr;
    std::chrono::milliseconds idle{0};
    task::CancelFunc stop;
    clock::MonoTime last QM_GUARDED_BY(mu);
    clock::Timer timer QM_GUARDED_BY(mu);
    bool fired QM_GUARDED_BY(mu) = false;
    bool done QM_GUARDED_BY(mu) = false;
  };
  static void arm(const std::shared_ptr<watch>& w, clock::MonoTime at) QM_REQUIRES(w->mu) {
    w->timer = w->clk->At(at, [w] {
      task::MutexLock l(w->mu);
      if (w->done) return;
      if (w->clk->MonoNow() - w->last >= w->idle) {
        w->fired = true;
        w->stop();
        return;
      }
      arm(w, w->last + w->idle);
    });
  }

  std::shared_ptr<TCPStream> s_;
  std::uint64_t left_;
  task::Context ctx_;
  std::shared_ptr<watch> w_;
};

// Where a request's answer lands: from the handler's thread, or later from
// whoever holds its Later handle; the first answer counts. Giving it ends
// the request's context, then tells the connection's coroutine.
struct answerSlot {
  task::Mutex mu;
  std::optional<Response> resp QM_GUARDED_BY(mu);
  std::atomic<bool> given{false};
  task::CancelFunc end;         // the request's context
  std::function<void()> wake;   // tells the I/O side; set before any answer

  bool give(Response r) QM_EXCLUDES(mu) {
    {
      task::MutexLock l(mu);
      if (resp) return false;
      resp = std::move(r);
    }
    end();
    given.store(true);
    wake();
    return true;
  }
  Response take() QM_EXCLUDES(mu) {
    task::MutexLock l(mu);
    return std::move(*resp);
  }
};

class laterHandle final : public Later {
 public:
  laterHandle(std::shared_ptr<answerSlot> slot, task::Context ctx, logger::Logf logf, std::string what)
      : slot_(std::move(slot)), ctx_(std::move(ctx)), logf_(std::move(logf)), what_(std::move(what)) {}
  ~laterHandle() override {
    if (slot_->give(Response(500))) logf_("http: {} was left without an answer", what_);
  }
  const task::Context& ctx() const override { return ctx_; }
  void Answer(Response resp) override {
    if (resp.status == 101 || resp.later) resp = Response(500);
    slot_->give(std::move(resp));
  }

 private:
  std::shared_ptr<answerSlot> slot_;
  task::Context ctx_;
  logger::Logf logf_;
  std::string what_;
};

// Runs a deferred answer's start function with a handle on the slot.
void startLater(const std::shared_ptr<answerSlot>& slot, const task::Context& ctx, LaterFunc start,
                const logger::Logf& logf, std::string what) {
  auto later = std::make_shared<laterHandle>(slot, ctx, logf, what);
  try {
    start(std::move(later));
  } catch (const std::exception& e) {
    logf("http: {} failed: {}", what, e.what());
    slot->give(Response(500));
  } catch (...) {
    logf("http: {} failed", what);
    slot->give(Response(500));
  }
}

// A header line must not be able to split the answer.
bool safeHeader(const Header& h) {
  auto bad = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  return !h.name.empty() && !bad(h.name) && !bad(h.value);
}

// The answer's bytes: head, and the body unless the answer has none.
std::string encodeResponse(int version, std::string_view method, const Response& resp, bool close) {
  http::response<http::empty_body> head;
  head.version(version == 10 ? 10 : 11);
  head.result(static_cast<unsigned>(std::clamp(resp.status, 100, 999)));
  for (const auto& h : resp.headers) {
    if (!safeHeader(h)) continue;
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Transfer-Encoding")) continue;
    if (beast::iequals(h.name, "Connection") && resp.status != 101) continue;
    head.insert(h.name, h.value);
  }
  bool bodyAllowed = resp.status >= 200 && resp.status != 204 && resp.status != 304;
  if (bodyAllowed) head.content_length(resp.body.size());
  if (close) head.set(http::field::connection, "close");
  std::ostringstream os;
  os << head.base();
  std::string out = os.str();
  if (bodyAllowed && method != "HEAD") out += resp.body;
  return out;
}

// A short plain-text answer of the server itself ("413 Payload Too Large").
Response plainStatus(int status) {
  Response resp(status);
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = fmt::format("{} {}", status, std::string_view(http::obsolete_reason(http::int_to_status(status))));
  return resp;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

// Accept failures that pass: the next accept may work.
bool retryAccept(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Accept failures for want of resources: retried after a backoff.
bool starvedAccept(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

using SteadyClockTime = task::SteadyClock::time_point;

// One connection while the I/O thread serves it.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::string remote, local;
  std::string source;  // the host part of remote
  SteadyClockTime accepted;
  // Waiting for a request or reading its head: the connection may give way
  // to a new one at the cap. `since` is when the wait began.
  bool waiting = true;
  SteadyClockTime since;
  bool listed = false;
  std::list<std::shared_ptr<Conn>>::iterator pos;
};

}  // namespace

struct HTTPServer::Impl {
  explicit Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(std::move(o)),
        workers({.maxThreads = opts.maxConnections, .idleExit = std::chrono::minutes(1)}) {}

  Handler handler;
  ServerOptions opts;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer backoffTimer{io};
  std::string address;
  std::uint16_t port = 0;
  // The server itself, for answers that come from outside its threads.
  std::weak_ptr<Impl> self;
  // The I/O thread.
  task::Group ioGroup;
  // Handlers and upgraded connections: at most a thread per connection
  // served, each idle for a minute at most.
  task::Pool workers;

  // Ends every handler's context and every upgraded stream's, once the
  // grace is over.
  task::Context serverCtx;
  task::CancelFunc cancelServer;

  // I/O thread only: the connections it reads and writes, oldest first.
  std::list<std::shared_ptr<Conn>> live;

  task::Mutex stopMu;  // serialises Shutdown; taken before mu
  bool stopped QM_GUARDED_BY(stopMu) = false;

  mutable task::Mutex mu QM_ACQUIRED_AFTER(stopMu);
  task::CondVar cv;
  bool shuttingDown QM_GUARDED_BY(mu) = false;
  // Connections served, upgraded ones included.
  std::size_t conns QM_GUARDED_BY(mu) = 0;
  // Requests past their head and before the end of their answer.
  std::size_t busy QM_GUARDED_BY(mu) = 0;
  std::optional<errors::Error> failure QM_GUARDED_BY(mu);
  std::uint64_t nextUpgrade QM_GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::weak_ptr<TCPStream>> upgraded QM_GUARDED_BY(mu);

  asio::awaitable<void> acceptLoop();
  void admit(tcp::socket sock, std::string remote = {}, std::string local = {});
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> c);
  // Serves requests until the connection ends; true when an upgrade took it.
  asio::awaitable<bool> serveRequests(std::shared_ptr<Conn> c);
  asio::awaitable<Response> runHandler(std::shared_ptr<Conn> c, Request req);
  // Hands the connection of a streamed request to a worker, which runs the
  // handler with the body stream, answers and closes; true when handed over.
  asio::awaitable<bool> streamRequest(std::shared_ptr<Conn> c, Request req, std::uint64_t length, bool expect100);
  // Registers a connection taken out of the I/O thread, so that Shutdown
  // closes it (at once when the server stops already); released counts it
  // down when its worker is done with it.
  std::uint64_t adopt(const std::shared_ptr<TCPStream>& s) QM_EXCLUDES(mu);
  void released(std::uint64_t id) QM_EXCLUDES(mu);
  void watchPeer(const std::shared_ptr<Conn>& c, const task::CancelFunc& gone,
                 const std::shared_ptr<answerSlot>& finished);
  asio::awaitable<bool> write(std::shared_ptr<Conn> c, std::string bytes);
  // Sends a refusal with "Connection: close" and closes.
  asio::awaitable<void> refuse(std::shared_ptr<Conn> c, int version, Response resp);
  asio::awaitable<void> closeGracefully(std::shared_ptr<Conn> c);
  void unlist(const std::shared_ptr<Conn>& c);
  void fail(errors::Error err) QM_EXCLUDES(mu);
  void requestDone() QM_EXCLUDES(mu);
  // Starts the I/O thread.
  void run();
  bool stopping() const QM_EXCLUDES(mu) {
    task::MutexLock lock(mu);
    return shuttingDown;
  }
};

namespace {

void setExpiry(beast::tcp_stream& s, std::chrono::milliseconds d) {
  if (d.count() > 0) {
    s.expires_after(d);
  } else {
    s.expires_never();
  }
}

}  // namespace

void HTTPServer::Impl::fail(errors::Error err) {
  {
    task::MutexLock lock(mu);
    if (failure) return;
    failure = err;
  }
  cv.NotifyAll();
  opts.logf("http: {}", err);
}

void HTTPServer::Impl::requestDone() {
  {
    task::MutexLock lock(mu);
    busy--;
  }
  cv.NotifyAll();
}

void HTTPServer::Impl::unlist(const std::shared_ptr<Conn>& c) {
  if (!c->listed) return;
  c->listed = false;
  live.erase(c->pos);
}

asio::awaitable<void> HTTPServer::Impl::acceptLoop() {
  auto backoff = 5ms;
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (retryAccept(ec)) continue;
      if (!starvedAccept(ec)) {
        auto cause = errors::Error::FromErrno(ec.value());
        fail(errors::Wrapf(cause, "accept tcp {}: {}", address, cause));
        co_return;
      }
      opts.logf("http: accept: {}; retrying in {}ms", errors::Error::FromErrno(ec.value()), backoff.count());
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open()) co_return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1s));
      continue;
    }
    backoff = 5ms;
    admit(std::move(sock));
  }
}

void HTTPServer::Impl::admit(tcp::socket sock, std::string remote, std::string local) {
  error_code ec;
  if (remote.empty()) remote = endpointText(sock.remote_endpoint(ec));
  if (local.empty()) local = endpointText(sock.local_endpoint(ec));
  auto hp = SplitHostPort(remote);
  std::string source = hp ? hp->first : remote;
  {
    task::UniqueLock lock(mu);
    if (shuttingDown) return;
    // One source at its own cap: its connection that has waited longest
    // for a request gives way, or the new one is closed at once.
    std::shared_ptr<Conn> give;
    bool sourceFull = false;
    if (opts.maxPerSource > 0) {
      std::size_t n = 0;
      for (const auto& c : live) {
        if (c->source != source) continue;
        n++;
        if (c->waiting && (!give || c->since < give->since)) give = c;
      }
      sourceFull = n >= opts.maxPerSource;
      if (!sourceFull) give.reset();
      if (sourceFull && !give) {
        lock.Unlock();
        sock.close(ec);
        return;
      }
    }
    if (!sourceFull && conns >= opts.maxConnections) {
      // The connection that has waited longest for a request gives way.
      for (const auto& c : live) {
        if (c->waiting && (!give || c->since < give->since)) give = c;
      }
      if (!give) {
        lock.Unlock();
        std::string out = encodeResponse(11, "GET", plainStatus(503), true);
        sock.non_blocking(true, ec);
        sock.write_some(asio::buffer(out), ec);
        sock.close(ec);
        return;
      }
    }
    if (give) {
      unlist(give);
      give->stream.close();
    }
    conns++;
  }
  auto c = std::make_shared<Conn>(std::move(sock));
  c->remote = std::move(remote);
  c->local = std::move(local);
  c->source = std::move(source);
  c->stream.socket().set_option(tcp::no_delay(true), ec);
  c->accepted = c->since = clock::System().MonoNow();
  live.push_back(c);
  c->pos = std::prev(live.end());
  c->listed = true;
  asio::co_spawn(io, serveConn(c), asio::detached);
}

asio::awaitable<void> HTTPServer::Impl::serveConn(std::shared_ptr<Conn> c) {
  bool handedOver = false;
  try {
    handedOver = co_await serveRequests(c);
  } catch (const std::exception& e) {
    opts.logf("http: connection from {}: {}", c->remote, e.what());
  }
  unlist(c);
  error_code ec;
  if (!handedOver) c->stream.socket().close(ec);
  if (handedOver) co_return;  // the upgrade's job counts the connection down
  {
    task::MutexLock lock(mu);
    conns--;
  }
  cv.NotifyAll();
}

asio::awaitable<bool> HTTPServer::Impl::write(std::shared_ptr<Conn> c, std::string bytes) {
  setExpiry(c->stream, opts.writeTimeout);
  error_code ec;
  co_await asio::async_write(c->stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> HTTPServer::Impl::refuse(std::shared_ptr<Conn> c, int version, Response resp) {
  bool ok = co_await write(c, encodeResponse(version, "GET", resp, true));
  if (ok) co_await closeGracefully(c);
}

// Ends our side and waits briefly for the client to end its own, so that
// bytes it sent which we never read cannot turn the close into a reset that
// destroys the answer in flight. A client still sending a body we refused
// notices the answer only between its writes: what it sends until then is
// read and dropped, up to more than the largest body a route takes, for at
// most a second.
asio::awaitable<void> HTTPServer::Impl::closeGracefully(std::shared_ptr<Conn> c) {
  error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->stream.expires_after(1s);
  std::array<char, 64 * 1024> discard;
  std::size_t total = 0;
  while (total < (32 << 20)) {
    std::size_t n = co_await c->stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

void HTTPServer::Impl::watchPeer(const std::shared_ptr<Conn>& c, const task::CancelFunc& gone,
                                 const std::shared_ptr<answerSlot>& finished) {
  c->stream.socket().async_wait(tcp::socket::wait_read, [this, c, gone, finished](const error_code& ec) {
    if (ec || finished->given.load()) return;
    char b;
    ssize_t n = ::recv(c->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      gone();  // the client went away
      return;
    }
    if (n > 0) return;  // it sent more (a pipelined request): it is still there
    watchPeer(c, gone, finished);
  });
}

asio::awaitable<Response> HTTPServer::Impl::runHandler(std::shared_ptr<Conn> c, Request req) {
  // While the handler works, and while a deferred answer is awaited, a
  // client that goes away ends the request's context.
  auto rctx = task::WithCancel(serverCtx);
  auto slot = std::make_shared<answerSlot>();
  slot->end = rctx.cancel;
  auto wake = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  // An answer may come after the server is gone: the wake reaches it only
  // while it lives, and the timer only while its coroutine waits.
  slot->wake = [server = self, weakWake = std::weak_ptr<asio::steady_timer>(wake)] {
    auto s = server.lock();
    if (!s) return;
    asio::post(s->io, [weakWake] {
      if (auto w = weakWake.lock()) w->cancel();
    });
  };
  workers.Go([this, rctx, slot, req = std::move(req)] {
    Response resp;
    try {
      resp = handler(rctx.ctx, req);
    } catch (const std::exception& e) {
      opts.logf("http: handler for {} {} failed: {}", req.method, req.Path(), e.what());
      resp = Response(500);
    } catch (...) {
      opts.logf("http: handler for {} {} failed", req.method, req.Path());
      resp = Response(500);
    }
    if (resp.later) {
      startLater(slot, rctx.ctx, std::move(resp.later), opts.logf,
                 fmt::format("the deferred answer to {} {}", req.method, req.Path()));
      return;
    }
    slot->give(std::move(resp));
  });
  watchPeer(c, rctx.cancel, slot);
  while (!slot->given.load()) {
    error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  error_code ec;
  c->stream.socket().cancel(ec);  // the watch
  co_return slot->take();
}

std::uint64_t HTTPServer::Impl::adopt(const std::shared_ptr<TCPStream>& s) {
  task::MutexLock lock(mu);
  std::uint64_t id = nextUpgrade++;
  upgraded[id] = s;
  if (shuttingDown) s->Close();
  return id;
}

void HTTPServer::Impl::released(std::uint64_t id) {
  {
    task::MutexLock lock(mu);
    upgraded.erase(id);
    conns--;
  }
  cv.NotifyAll();
}

asio::awaitable<bool> HTTPServer::Impl::streamRequest(std::shared_ptr<Conn> c, Request req, std::uint64_t length,
                                                      bool expect100) {
  if (expect100 && c->buf.size() == 0) {
    if (!co_await write(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
      requestDone();
      co_return false;
    }
  }
  c->stream.expires_never();
  // Bytes that came with the head belong to the body (up to its length; a
  // pipelined request behind it is never served: the connection closes).
  std::string early = beast::buffers_to_string(c->buf.data());
  if (early.size() > length) early.resize(static_cast<std::size_t>(length));
  error_code ec;
  int fd = c->stream.socket().release(ec);
  if (ec) {
    requestDone();
    co_return false;
  }
  auto adopted = TCPStream::Adopt(fd, std::move(early));
  if (!adopted) {
    requestDone();
    co_return false;
  }
  std::shared_ptr<TCPStream> s = std::move(*adopted);
  std::uint64_t id = adopt(s);
  workers.Go([this, s, id, length, req = std::move(req)]() mutable {
    const int version = req.version;
    const std::string method = req.method;
    auto rctx = task::WithCancel(serverCtx);
    Response resp;
    {
      StreamedBody body(s, length, rctx.ctx, opts.streamIdleTimeout);
      req.stream = &body;
      try {
        resp = handler(rctx.ctx, req);
      } catch (const std::exception& e) {
        opts.logf("http: handler for {} {} failed: {}", req.method, req.Path(), e.what());
        resp = Response(500);
      } catch (...) {
        opts.logf("http: handler for {} {} failed", req.method, req.Path());
        resp = Response(500);
      }
      req.stream = nullptr;
    }
    // The connection is this worker's already: a deferred answer is waited
    // for here.
    if (resp.later) resp = Settle(rctx.ctx, std::move(resp));
    if (resp.status == 101) resp = Response(500);
    std::string out = encodeResponse(version, method, resp, true);
    {
      auto wctx = opts.writeTimeout.count() > 0 ? task::WithTimeout(rctx.ctx, opts.writeTimeout) : task::WithCancel(rctx.ctx);
      if (s->Write(wctx.ctx, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))) {
        // Our side ends; bytes of a body the handler left unread are read
        // and dropped for a moment, so that the close does not turn into a
        // reset that destroys the answer in flight.
        s->CloseWrite();
        auto drain = task::WithTimeout(rctx.ctx, std::chrono::seconds(1));
        std::array<std::uint8_t, 16 * 1024> discard;
        for (std::size_t total = 0; total < (32u << 20);) {
          auto n = s->Read(drain.ctx, discard);
          if (!n) break;
          total += *n;
        }
        drain.cancel();
      }
      wctx.cancel();
    }
    rctx.cancel();
    s->Close();
    s.reset();
    requestDone();
    released(id);
  });
  co_return true;
}

asio::awaitable<bool> HTTPServer::Impl::serveRequests(std::shared_ptr<Conn> c) {
  const bool headerLimit = opts.readHeaderTimeout.count() > 0;
  for (bool first = true;; first = false) {
    c->waiting = true;
    c->since = clock::System().MonoNow();
    if (stopping()) co_return false;
    // The header time of the first request counts from the accept, that of
    // later ones from their first byte; before that byte an idle connection
    // waits at most the idle time.
    if (first && headerLimit) {
      c->stream.expires_at(c->accepted + opts.readHeaderTimeout);
    } else if (c->buf.size() == 0) {
      setExpiry(c->stream, opts.idleTimeout);
      error_code ec;
      std::size_t n = co_await c->stream.async_read_some(c->buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      c->buf.commit(n);
      setExpiry(c->stream, opts.readHeaderTimeout);
    } else {
      setExpiry(c->stream, opts.readHeaderTimeout);
    }

    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    // The body's limit is the head hook's to choose.
    p.body_limit(boost::none);
    // The head alone: body bytes stay in the buffer until the head hook has
    // chosen how to take them.
    p.eager(false);
    error_code ec;
    co_await http::async_read_header(c->stream, c->buf, p, asio::redirect_error(asio::use_awaitable, ec));
    p.eager(true);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse(c, 11, plainStatus(431));
      } else if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != asio::error::bad_descriptor) {
        co_await refuse(c, 11, plainStatus(400));
      }
      co_return false;
    }
    c->waiting = false;

    const auto& head = p.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() == 10 ? 10 : 11;
    int hosts = 0;
    for (const auto& f : head) {
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      if (f.name() == http::field::host) hosts++;
    }
    req.remoteAddr = c->remote;
    req.localAddr = c->local;
    const int version = req.version;
    const std::string method = req.method;
    bool close = req.version < 11 || !p.keep_alive();
    if (hosts > 1) {
      co_await refuse(c, version, plainStatus(400));
      co_return false;
    }

    Admission adm{std::nullopt, opts.maxBodyBytes, false};
    if (opts.onHead) {
      try {
        adm = opts.onHead(req);
      } catch (const std::exception& e) {
        opts.logf("http: head hook for {} {} failed: {}", req.method, req.Path(), e.what());
        adm.refuse = plainStatus(500);
      }
    }
    if (adm.refuse) {
      co_await refuse(c, version, std::move(*adm.refuse));
      co_return false;
    }

    {
      task::MutexLock lock(mu);
      busy++;
    }
    // Every exit below answers once and then counts the request done.
    bool oversize = p.content_length() && *p.content_length() > adm.bodyLimit;
    if (adm.stream && !oversize) {
      if (!p.content_length() || p.chunked()) {
        co_await refuse(c, version, plainStatus(411));
        requestDone();
        co_return false;
      }
      co_return co_await streamRequest(c, std::move(req), *p.content_length(),
                                       req.version >= 11 && beast::iequals(head[http::field::expect], "100-continue"));
    }
    if (!oversize && !p.is_done()) {
      if (req.version >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
        bool sent = co_await write(c, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) {
          requestDone();
          co_return false;
        }
      }
      p.body_limit(adm.bodyLimit);
      setExpiry(c->stream, opts.readBodyTimeout);
      co_await http::async_read(c->stream, c->buf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        oversize = true;
      } else if (ec) {
        bool broken = ec == beast::error::timeout || ec == http::error::end_of_stream ||
                      ec == http::error::partial_message || ec == asio::error::eof ||
                      ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
        if (!broken) co_await refuse(c, version, plainStatus(400));
        requestDone();
        co_return false;
      }
    }
    if (oversize) {
      if (!adm.passOversize) {
        co_await refuse(c, version, plainStatus(413));
        requestDone();
        co_return false;
      }
      req.bodyTooLarge = true;
      close = true;  // the rest of the body is never read
    } else {
      req.body = std::move(p.get().body());
    }

    c->stream.expires_never();
    Response resp = co_await runHandler(c, std::move(req));
    if (resp.status == 101 && resp.upgrade) {
      bool ok = resp.upgradeAnswers || co_await write(c, encodeResponse(version, method, resp, false));
      requestDone();
      if (!ok) co_return false;
      c->stream.expires_never();
      std::string early = beast::buffers_to_string(c->buf.data());
      int fd = c->stream.socket().release(ec);
      if (ec) co_return false;
      auto adopted = TCPStream::Adopt(fd, std::move(early));
      if (!adopted) co_return false;
      std::shared_ptr<TCPStream> s = std::move(*adopted);
      std::uint64_t id = adopt(s);
      workers.Go([this, s, id, up = std::move(resp.upgrade)]() mutable {
        try {
          up(serverCtx, std::make_unique<UpgradedStream>(s));
        } catch (const std::exception& e) {
          opts.logf("http: upgrade failed: {}", e.what());
        } catch (...) {
          opts.logf("http: upgrade failed");
        }
        up = nullptr;
        s.reset();
        released(id);
      });
      co_return true;
    }
    if (resp.status == 101) resp = Response(500);
    if (beast::iequals(resp.Get("Connection"), "close")) close = true;
    if (stopping()) close = true;  // no further request on a server that stops
    bool ok = co_await write(c, encodeResponse(version, method, resp, close));
    requestDone();
    if (!ok) co_return false;
    if (close) {
      co_await closeGracefully(c);
      co_return false;
    }
  }
}

errors::Expected<std::unique_ptr<HTTPServer>> HTTPServer::Listen(std::string_view address, Handler handler,
                                                                 ServerOptions opts) {
  auto wrap = [&](const errors::Error& e) { return errors::Fail(errors::Wrapf(e, "listen tcp {}: {}", address, e)); };
  int family = AF_INET;
  auto listened = ListenTCP(address, &family);
  if (!listened) return errors::Fail(listened.error());
  int listenFd = *listened;
  auto impl = std::make_shared<Impl>(std::move(handler), std::move(opts));
  error_code ec;
  impl->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) {
    ::close(listenFd);
    return wrap(errors::Error::FromErrno(ec.value(), "listen"));
  }
  auto local = impl->acceptor.local_endpoint(ec);
  impl->address = endpointText(local);
  impl->port = local.port();

  auto server = task::WithCancel(impl->opts.clk != nullptr ? task::WithClock(task::Context(), *impl->opts.clk)
                                                           : task::Context());
  impl->serverCtx = server.ctx;
  impl->cancelServer = server.cancel;
  impl->self = impl;
  asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
  impl->run();
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

std::unique_ptr<HTTPServer> HTTPServer::Serve(Handler handler, ServerOptions opts) {
  auto impl = std::make_shared<Impl>(std::move(handler), std::move(opts));
  auto server = task::WithCancel(impl->opts.clk != nullptr ? task::WithClock(task::Context(), *impl->opts.clk)
                                                           : task::Context());
  impl->serverCtx = server.ctx;
  impl->cancelServer = server.cancel;
  impl->self = impl;
  impl->run();
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

void HTTPServer::Impl::run() {
  ioGroup.Go([this](const task::Context&) {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
}

void HTTPServer::ServeConnection(int fd, std::string remoteAddr, std::string localAddr) {
  Impl& m = *impl_;
  {
    task::MutexLock lock(m.mu);
    if (m.shuttingDown) {
      ::close(fd);
      return;
    }
  }
  // The socket may be any stream socket (a bridge from a TLS layer too);
  // the server only reads and writes it.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto proto = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  // Closed unless taken, also when the server stops before the post runs.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  asio::post(m.io, [&m, owned, proto, remote = std::move(remoteAddr), local = std::move(localAddr)]() mutable {
    tcp::socket sock(m.io);
    error_code ec;
    sock.assign(proto, *owned, ec);
    if (ec) return;
    *owned = -1;
    m.admit(std::move(sock), std::move(remote), std::move(local));
  });
}

HTTPServer::~HTTPServer() { Close(); }

std::string HTTPServer::Address() const { return impl_->address; }
std::uint16_t HTTPServer::Port() const { return impl_->port; }

std::size_t HTTPServer::Connections() const {
  task::MutexLock lock(impl_->mu);
  return impl_->conns;
}

task::Pool::Counts HTTPServer::Threads() const { return impl_->workers.Stats(); }

Response Settle(const task::Context& ctx, Response resp) {
  if (!resp.later) return resp;
  struct done {
    task::Mutex mu;
    task::CondVar cv;
    bool given QM_GUARDED_BY(mu) = false;
  };
  auto d = std::make_shared<done>();
  auto child = task::WithCancel(ctx);
  auto slot = std::make_shared<answerSlot>();
  slot->end = child.cancel;
  slot->wake = [d] {
    task::MutexLock l(d->mu);
    d->given = true;
    d->cv.NotifyAll();
  };
  startLater(slot, child.ctx, std::move(resp.later), logger::Logf(), "a deferred answer");
  {
    task::UniqueLock l(d->mu);
    d->cv.Wait(l, [&]() QM_REQUIRES(d->mu) { return d->given; });
  }
  return slot->take();
}

errors::Expected<void> HTTPServer::Wait(const task::Context& ctx) {
  Impl& m = *impl_;
  task::Registration reg = ctx.OnDone([&m] {
    task::MutexLock lock(m.mu);
    m.cv.NotifyAll();
  });
  task::UniqueLock lock(m.mu);
  m.cv.Wait(lock, [&]() QM_REQUIRES(m.mu) { return ctx.Done() || m.failure.has_value(); });
  if (m.failure) return errors::Fail(*m.failure);
  return {};
}

void HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  // A second caller waits here until the first one is done.
  task::MutexLock stop(m.stopMu);
  if (m.stopped) return;
  {
    task::MutexLock lock(m.mu);
    m.shuttingDown = true;
  }
  // Stop accepting, and close the connections that wait for a request.
  asio::post(m.io, [&m] {
    error_code ec;
    m.acceptor.close(ec);
    m.backoffTimer.cancel();
    for (const auto& c : std::list<std::shared_ptr<Conn>>(m.live)) {
      if (c->waiting) c->stream.close();
    }
  });
  {
    // The grace is real time, as the connections' own time-outs are.
    const auto& clk = clock::System();
    const auto until = clk.MonoNow() + grace;
    task::UniqueLock lock(m.mu);
    m.cv.WaitUntil(lock, clk, until, [&]() QM_REQUIRES(m.mu) { return m.busy == 0; });
  }
  m.cancelServer();
  asio::post(m.io, [&m] {
    for (const auto& c : m.live) c->stream.close();
  });
  {
    task::UniqueLock lock(m.mu);
    for (auto& [id, weak] : m.upgraded) {
      if (auto s = weak.lock()) s->Close();
    }
    m.cv.Wait(lock, [&]() QM_REQUIRES(m.mu) { return m.conns == 0; });
  }
  m.io.stop();
  m.ioGroup.Stop();
  m.workers.Stop();
  m.stopped = true;
}

}  // namespace qm::netio
