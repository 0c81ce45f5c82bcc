#include "internal/netio/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/netio/tcp_stream.h"

namespace qm::netio {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (boost::beast::iequals(h.name, name)) return h.value;
  }
  return {};
}

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

Response& Response::Set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return boost::beast::iequals(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

namespace {

// The stream a handler receives after an upgrade; the server keeps a weak
// reference so that it can close the connection when it stops.
class UpgradedStream final : public Stream {
 public:
  explicit UpgradedStream(std::shared_ptr<TCPStream> s) : s_(std::move(s)) {}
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

errors::Expected<void> writeAll(TCPStream& s, const task::Context& ctx, std::string_view data) {
  return s.Write(ctx, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// A header line must not be able to split the answer.
bool safeHeader(const Header& h) {
  auto bad = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  return !h.name.empty() && !bad(h.name) && !bad(h.value);
}

}  // namespace

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  Handler handler;
  ServerOptions opts;
  int listenFd = -1;
  int acceptWake = -1;
  std::string address;
  std::uint16_t port = 0;

  // Ends every handler's context and every read, once the grace is over.
  task::Context serverCtx;
  task::CancelFunc cancelServer;
  // Ends the waits of idle connections as soon as shutdown begins.
  task::Context idleCtx;
  task::CancelFunc cancelIdle;

  std::thread acceptThread;
  std::mutex stopMu;  // serialises the accept thread's join
  mutable std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  std::size_t conns = 0;
  std::size_t activeRequests = 0;
  std::uint64_t nextID = 0;
  std::map<std::uint64_t, std::weak_ptr<TCPStream>> streams;
  // Every connection has its thread; one that has ended moves itself to
  // ended, where the accept loop or Shutdown joins it. No thread outlives
  // Shutdown.
  std::map<std::uint64_t, std::thread> connThreads;
  std::vector<std::thread> ended;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (acceptWake >= 0) ::close(acceptWake);
  }

  void acceptLoop();
  void serveConn(const std::shared_ptr<TCPStream>& s);
  // Reads more bytes into buf; false at the end of the stream or on error.
  bool readMore(TCPStream& s, const task::Context& ctx, std::string& buf);
  // Sends the answer's head (and body); false when the connection is lost.
  bool writeResponse(TCPStream& s, const Request& req, const Response& resp, bool close);
  void refuse(TCPStream& s, int status, int version);
  void closeGracefully(TCPStream& s);
};

bool HTTPServer::Impl::readMore(TCPStream& s, const task::Context& ctx, std::string& buf) {
  std::uint8_t tmp[16 * 1024];
  auto n = s.Read(ctx, tmp);
  if (!n) return false;
  buf.append(reinterpret_cast<const char*>(tmp), *n);
  return true;
}

bool HTTPServer::Impl::writeResponse(TCPStream& s, const Request& req, const Response& resp, bool close) {
  http::response<http::empty_body> head;
  head.version(req.version == 10 ? 10 : 11);
  head.result(static_cast<unsigned>(std::clamp(resp.status, 100, 999)));
  for (const auto& h : resp.headers) {
    if (!safeHeader(h)) continue;
    if (boost::beast::iequals(h.name, "Content-Length") || boost::beast::iequals(h.name, "Transfer-Encoding")) continue;
    if (boost::beast::iequals(h.name, "Connection") && resp.status != 101) continue;
    head.insert(h.name, h.value);
  }
  bool bodyAllowed = resp.status >= 200 && resp.status != 204 && resp.status != 304;
  if (bodyAllowed) head.content_length(resp.body.size());
  if (close) head.set(http::field::connection, "close");
  std::ostringstream os;
  os << head.base();
  std::string out = os.str();
  if (bodyAllowed && req.method != "HEAD") out += resp.body;
  return writeAll(s, serverCtx, out).has_value();
}

void HTTPServer::Impl::refuse(TCPStream& s, int status, int version) {
  Request req;
  req.version = version;
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = fmt::format("{} {}", status, std::string_view(http::obsolete_reason(http::int_to_status(status))));
  if (writeResponse(s, req, resp, true)) closeGracefully(s);
}

// Ends our side and waits briefly for the client to end its own, so that
// bytes it sent which we never read cannot turn the close into a reset that
// destroys the answer in flight.
void HTTPServer::Impl::closeGracefully(TCPStream& s) {
  s.CloseWrite();
  auto t = task::WithTimeout(serverCtx, 500ms);
  std::string discard;
  while (discard.size() < (256 << 10) && readMore(s, t.ctx, discard)) {
  }
  t.cancel();
}

void HTTPServer::Impl::serveConn(const std::shared_ptr<TCPStream>& s) {
  std::string buf;
  bool first = true;
  const bool headerLimit = opts.readHeaderTimeout.count() > 0;
  for (;;) {
    // The header time of the first request counts from the accept, that of
    // later ones from their first byte.
    auto headerStart = task::SteadyClock::now();
    // Wait for the first byte of the next request.
    if (buf.empty()) {
      auto wait = first && headerLimit ? opts.readHeaderTimeout : opts.idleTimeout;
      auto t = wait.count() > 0 ? task::WithTimeout(idleCtx, wait) : task::WithCancel(idleCtx);
      bool ok = readMore(*s, t.ctx, buf);
      t.cancel();
      if (!ok) return;
      if (!first) headerStart = task::SteadyClock::now();
    }
    first = false;

    auto hdr = headerLimit ? task::WithDeadline(serverCtx, headerStart + opts.readHeaderTimeout)
                           : task::WithCancel(serverCtx);
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    p.body_limit(opts.maxBodyBytes);
    p.eager(true);
    bool sentContinue = false;
    while (!p.is_done()) {
      boost::beast::error_code ec;
      std::size_t used = p.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      if (ec && ec != http::error::need_more) {
        int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
        refuse(*s, status, p.is_header_done() ? p.get().version() : 11);
        return;
      }
      if (p.is_done()) break;
      if (p.is_header_done() && !sentContinue && p.get().version() >= 11 &&
          boost::beast::iequals(p.get()[http::field::expect], "100-continue")) {
        sentContinue = true;
        if (!writeAll(*s, serverCtx, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      if (ec == http::error::need_more || used == 0) {
        if (!readMore(*s, p.is_header_done() ? serverCtx : hdr.ctx, buf)) return;
      }
    }
    hdr.cancel();

    auto msg = p.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(msg.body());
    req.remoteAddr = s->RemoteAddress();
    req.localAddr = s->LocalAddress();
    bool close = req.version < 11 || !msg.keep_alive();

    {
      std::lock_guard lock(mu);
      activeRequests++;
    }
    Response resp;
    {
      // While the handler works, a client that goes away ends its context.
      auto rctx = task::WithCancel(serverCtx);
      auto watch = task::WithCancel(serverCtx);
      std::thread watcher([&] {
        if (s->WaitPeerGone(watch.ctx)) rctx.cancel();
      });
      try {
        resp = handler(rctx.ctx, req);
      } catch (const std::exception& e) {
        opts.logf("http: handler for {} {} failed: {}", req.method, req.Path(), e.what());
        resp = Response(500);
      } catch (...) {
        opts.logf("http: handler for {} {} failed", req.method, req.Path());
        resp = Response(500);
      }
      watch.cancel();
      watcher.join();
      rctx.cancel();
    }
    if (resp.status == 101 && resp.upgrade) {
      bool ok = writeResponse(*s, req, resp, false);
      {
        std::lock_guard lock(mu);
        activeRequests--;
      }
      cv.notify_all();
      if (!ok) return;
      s->Unread(std::move(buf));
      try {
        resp.upgrade(serverCtx, std::make_unique<UpgradedStream>(s));
      } catch (const std::exception& e) {
        opts.logf("http: upgrade for {} failed: {}", req.Path(), e.what());
      } catch (...) {
        opts.logf("http: upgrade for {} failed", req.Path());
      }
      return;
    }
    if (resp.status == 101) resp = Response(500);
    if (boost::beast::iequals(resp.Get("Connection"), "close")) close = true;
    if (idleCtx.Done()) close = true;  // shutting down: no further request
    bool ok = writeResponse(*s, req, resp, close);
    {
      std::lock_guard lock(mu);
      activeRequests--;
    }
    cv.notify_all();
    if (!ok) return;
    if (close) {
      closeGracefully(*s);
      return;
    }
  }
}

void HTTPServer::Impl::acceptLoop() {
  auto backoff = 5ms;
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {acceptWake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      opts.logf("http: accept: {}; retrying in {}ms", errors::Error::FromErrno(err), backoff.count());
      if (!idleCtx.Sleep(backoff)) return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1s));
      continue;
    }
    backoff = 5ms;
    auto adopted = TCPStream::Adopt(fd);
    if (!adopted) continue;
    std::shared_ptr<TCPStream> s = std::move(*adopted);
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) continue;
      std::erase_if(streams, [](const auto& kv) { return kv.second.expired(); });
      std::uint64_t id = nextID++;
      streams[id] = s;
      conns++;
      // Started under the lock, so that its entry exists before it can end.
      connThreads.emplace(id, std::thread([self = shared_from_this(), s, id]() mutable {
        self->serveConn(s);
        s.reset();
        {
          std::lock_guard lock(self->mu);
          self->conns--;
          auto it = self->connThreads.find(id);
          self->ended.push_back(std::move(it->second));
          self->connThreads.erase(it);
        }
        self->cv.notify_all();
      }));
      finished.swap(ended);
    }
    for (std::thread& t : finished) t.join();
  }
}

errors::Expected<std::unique_ptr<HTTPServer>> HTTPServer::Listen(std::string_view address, Handler handler,
                                                                 ServerOptions opts) {
  auto wrap = [&](const errors::Error& e) { return errors::Fail(errors::Wrapf(e, "listen tcp {}: {}", address, e)); };
  auto hp = SplitHostPort(address);
  if (!hp) return wrap(hp.error());
  auto addrs = LookupTCP(hp->first, hp->second.empty() ? "0" : hp->second, true);
  if (!addrs) return wrap(addrs.error());

  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->opts = std::move(opts);
  // Prefer IPv4 for an empty host, like most listeners on this system.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) order.push_back(ai);
  std::stable_sort(order.begin(), order.end(), [](addrinfo* a, addrinfo* b) {
    return a->ai_family == AF_INET && b->ai_family != AF_INET;
  });
  std::optional<errors::Error> lastErr;
  for (addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errors::Error::FromErrno(errno, "socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      lastErr = errors::Error::FromErrno(errno, "bind");
      ::close(fd);
      continue;
    }
    impl->listenFd = fd;
    break;
  }
  if (impl->listenFd < 0) return wrap(lastErr.value_or(errors::Errorf("no addresses")));
  impl->acceptWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->acceptWake < 0) return wrap(errors::Error::FromErrno(errno, "eventfd"));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  char serv[16] = {};
  ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  impl->address = JoinHostPort(host, serv);
  impl->port = static_cast<std::uint16_t>(std::stoi(serv));

  auto server = task::WithCancel(task::Context());
  impl->serverCtx = server.ctx;
  impl->cancelServer = server.cancel;
  auto idle = task::WithCancel(server.ctx);
  impl->idleCtx = idle.ctx;
  impl->cancelIdle = idle.cancel;
  impl->acceptThread = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

HTTPServer::~HTTPServer() { Close(); }

std::string HTTPServer::Address() const { return impl_->address; }
std::uint16_t HTTPServer::Port() const { return impl_->port; }

std::size_t HTTPServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

void HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.shuttingDown = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(m.acceptWake, &one, sizeof one);
  {
    // A second caller waits here for the first one's join.
    std::lock_guard j(m.stopMu);
    if (m.acceptThread.joinable()) m.acceptThread.join();
    if (m.listenFd >= 0) ::close(std::exchange(m.listenFd, -1));
  }
  m.cancelIdle();
  std::unique_lock lock(m.mu);
  m.cv.wait_for(lock, grace, [&] { return m.activeRequests == 0; });
  lock.unlock();
  m.cancelServer();
  lock.lock();
  for (auto& [id, weak] : m.streams) {
    if (auto s = weak.lock()) s->Close();
  }
  m.streams.clear();
  m.cv.wait(lock, [&] { return m.conns == 0; });
  std::vector<std::thread> finished;
  finished.swap(m.ended);
  lock.unlock();
  // A second caller returns only once these are joined as well.
  std::lock_guard j(m.stopMu);
  for (std::thread& t : finished) t.join();
}

}  // namespace qm::netio
