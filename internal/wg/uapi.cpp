// The configuration protocol of wireguard-tools: "set" and "get" key=value
// lines, and its UNIX socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "internal/task/group.h"
#include "internal/task/wakefd.h"
#include "internal/wg/device_impl.h"

namespace qm::wg {
namespace {

errors::Error ipcError(int err, std::string message) { return errors::Error::WithPayload(std::move(message), IpcErrno{err}); }

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

}  // namespace

errors::Expected<void> Device::IpcSet(std::string_view text) { return impl_->ipcSet(text); }

errors::Expected<std::string> Device::IpcGet() { return impl_->ipcGet(); }

errors::Expected<void> Device::Impl::ipcSet(std::string_view text) {
  task::MutexLock config(configMu);
  // Peers whose persistent keepalive this text switches on: their first
  // keepalives are spread together once the text is read, also when a later
  // line fails.
  std::vector<PeerPtr> switchedOn;
  auto r = ipcSetLines(text, switchedOn);
  keepaliveSoonIfUp(switchedOn);
  return r;
}

errors::Expected<void> Device::Impl::ipcSetLines(std::string_view text, std::vector<PeerPtr>& switchedOn) {
  PeerPtr peer;
  bool skip = false;     // the current peer section is ignored
  bool created = false;  // the current peer was created by this section
  auto fail = [](std::string m) { return std::unexpected(ipcError(EINVAL, std::move(m))); };

  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("invalid configuration line {:?}", std::string(line)));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = KeyFromHex(value);
      if (!k) return fail(fmt::format("failed to set public_key: {}", k.error()));
      skip = false;
      created = false;
      Key own;
      {
        task::ReaderLock lock(identityMu);
        own = identity.set ? identity.pub : Key{};
      }
      if (Equal(*k, own)) {
        // A peer with the device's own key could never complete a handshake.
        log.verbose("ignoring peer with the device's own public key");
        peer.reset();
        skip = true;
        continue;
      }
      peer = lookupPeer(*k);
      if (!peer) {
        peer = newPeer(*k);
        created = true;
      }
      continue;
    }

    if (!peer && !skip) {
      if (key == "private_key") {
        auto k = KeyFromHex(value);
        if (!k) return fail(fmt::format("failed to set private_key: {}", k.error()));
        setPrivateKey(*k);
        Wipe(*k);
      } else if (key == "listen_port") {
        std::uint16_t port;
        if (!parseNumber(value, port)) return fail(fmt::format("failed to parse listen_port: {}", value));
        task::MutexLock lock(upMu);
        if (port != listenPort) {
          listenPort = port;
          if (isUp) {
            downLocked();
            if (auto r = upLocked(); !r) return std::unexpected(ipcError(EADDRINUSE, fmt::format("failed to set listen_port: {}", r.error())));
          }
        }
      } else if (key == "fwmark") {
        std::uint32_t mark;
        if (!parseNumber(value, mark)) return fail(fmt::format("failed to parse fwmark: {}", value));
        {
          task::MutexLock lock(upMu);
          fwmark = mark;
        }
        if (auto r = bind->SetMark(mark); !r) return fail(fmt::format("failed to set fwmark: {}", r.error()));
      } else if (key == "replace_peers") {
        if (value != "true") return fail(fmt::format("failed to set replace_peers, invalid value: {}", value));
        std::vector<PeerPtr> all;
        {
          task::ReaderLock lock(peersMu);
          all = peerList;
        }
        for (auto& p : all) removePeer(p);
      } else {
        return fail(fmt::format("invalid UAPI device key: {}", key));
      }
      continue;
    }
    if (skip) continue;

    if (key == "update_only") {
      if (value != "true") return fail(fmt::format("failed to set update_only, invalid value: {}", value));
      if (created) {
        removePeer(peer);
        peer.reset();
        skip = true;
      }
    } else if (key == "remove") {
      if (value != "true") return fail(fmt::format("failed to set remove, invalid value: {}", value));
      removePeer(peer);
      peer.reset();
      skip = true;
    } else if (key == "preshared_key") {
      auto k = KeyFromHex(value);
      if (!k) return fail(fmt::format("failed to set preshared_key: {}", k.error()));
      task::MutexLock lock(peer->mu);
      peer->psk = *k;
      Wipe(*k);
    } else if (key == "endpoint") {
      auto ep = bind->ParseEndpoint(value);
      if (!ep) return fail(fmt::format("failed to set endpoint {}: {}", value, ep.error()));
      bool moved;
      {
        task::MutexLock lock(peer->mu);
        // A resting peer (its handshakes went unanswered) may answer at a
        // new endpoint; the same one set again changes nothing.
        moved = !peer->endpoint ||
                (peer->endpoint != *ep && peer->endpoint->DstToString() != (*ep)->DstToString());
        peer->endpoint = *ep;
      }
      if (moved) wake(peer);
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs;
      if (!parseNumber(value, secs)) return fail(fmt::format("failed to set persistent keepalive interval: {}", value));
      std::uint32_t old = peer->keepaliveInterval.exchange(secs);
      if (old == 0 && secs > 0) switchedOn.push_back(peer);
      if (secs == 0) disarm(*peer, TimerPersistentKeepalive);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return fail(fmt::format("failed to replace allowedips, invalid value: {}", value));
      task::WriterLock lock(allowedMu);
      allowed.RemoveByValue(peer.get());
    } else if (key == "allowed_ip") {
      auto p = netaddr::Prefix::Parse(value);
      if (!p) return fail(fmt::format("failed to set allowed ip: {}", p.error()));
      task::WriterLock lock(allowedMu);
      allowed.Insert(p->Masked(), peer.get());
    } else if (key == "protocol_version") {
      if (value != "1") return fail(fmt::format("invalid protocol version: {}", value));
    } else {
      return fail(fmt::format("invalid UAPI peer key: {}", key));
    }
  }
  return {};
}

std::string Device::Impl::ipcGet() {
  task::MutexLock config(configMu);
  std::string out;
  {
    task::ReaderLock lock(identityMu);
    if (identity.set) out += fmt::format("private_key={}\n", ToHex(identity.priv));
  }
  {
    task::MutexLock lock(upMu);
    std::uint16_t port = isUp ? actualPort : listenPort;
    if (port != 0) out += fmt::format("listen_port={}\n", port);
    if (fwmark != 0) out += fmt::format("fwmark={}\n", fwmark);
  }
  std::vector<PeerPtr> all;
  {
    task::ReaderLock lock(peersMu);
    all = peerList;
  }
  for (auto& p : all) {
    out += fmt::format("public_key={}\n", ToHex(p->pub));
    {
      task::MutexLock lock(p->mu);
      out += fmt::format("preshared_key={}\n", ToHex(p->psk));
      out += "protocol_version=1\n";
      if (p->endpoint) out += fmt::format("endpoint={}\n", p->endpoint->DstToString());
    }
    std::int64_t hs = p->lastHandshakeNanos.load();
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", hs / 1000000000, hs % 1000000000);
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p->txBytes.load(), p->rxBytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", p->keepaliveInterval.load());
    std::vector<netaddr::Prefix> prefixes;
    {
      task::ReaderLock lock(allowedMu);
      prefixes = allowed.Entries(p.get());
    }
    for (auto& pr : prefixes) out += fmt::format("allowed_ip={}\n", pr.String());
  }
  return out;
}

// ---- the UNIX socket ----

namespace {

class SocketServer : public UAPIServer {
 public:
  SocketServer(Device& dev, int fd, task::WakeFd stop, std::string path)
      : dev_(dev), fd_(fd), stop_(std::move(stop)), path_(std::move(path)) {
    thread_.Go([this](const task::Context&) { serve(); });
  }
  ~SocketServer() override {
    stop_.Wake();
    thread_.Stop();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Path() const override { return path_; }

 private:
  // Waits until fd is readable; false when the server stops or the timeout
  // (milliseconds, -1 for none) passes.
  bool wait(int fd, int timeout = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && p[1].revents == 0;
    }
  }

  void serve() {
    while (wait(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Reads one request up to its blank line; false at the end of the stream.
  bool readRequest(int c, std::string& buf, std::string& req) {
    for (;;) {
      auto end = buf.find("\n\n");
      if (end != std::string::npos) {
        req = buf.substr(0, end + 1);
        buf.erase(0, end + 2);
        return true;
      }
      // One client at a time is served: a silent one is dropped after 5 s.
      if (buf.size() > (1 << 20) || !wait(c, 5000)) return false;
      char tmp[4096];
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Requests and answers may carry private keys: their text is wiped before
  // it is freed.
  static void wipe(std::string& s) { Wipe(s.data(), s.size()); }

  void handle(int c) {
    std::string buf, req, reply;
    struct wipeAll {
      std::string &a, &b, &c;
      ~wipeAll() {
        wipe(a);
        wipe(b);
        wipe(c);
      }
    } wiped{buf, req, reply};
    while (readRequest(c, buf, req)) {
      wipe(reply);
      auto nl = req.find('\n');
      std::string_view op(req.data(), nl);
      std::string_view body(req.data() + nl + 1, req.size() - nl - 1);
      if (op == "get=1") {
        auto r = dev_.IpcGet();
        reply = r ? *r + "errno=0\n\n" : "errno=5\n\n";
        if (r) wipe(*r);
      } else if (op == "set=1") {
        auto r = dev_.IpcSet(body);
        int err = 0;
        if (!r) {
          const IpcErrno* e = r.error().As<IpcErrno>();
          err = e ? e->value : EIO;
        }
        reply = fmt::format("errno={}\n\n", err);
      } else {
        reply = fmt::format("errno={}\n\n", EINVAL);
      }
      wipe(req);
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  Device& dev_;
  int fd_;
  task::WakeFd stop_;  // readable once the server stops
  std::string path_;
  task::Group thread_;  // runs serve()
};

}  // namespace

errors::Expected<std::unique_ptr<UAPIServer>> ServeUAPI(Device& dev, std::string_view name, std::string_view dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::string(dir), ec);
  std::string path = fmt::format("{}/{}.sock", dir, name);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return errors::Fail("uapi: socket path {} is too long", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return errors::FailErrno(errno, "uapi: socket");
  bool inUse = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(probe);
  if (inUse) return errors::Fail("uapi: {} is in use by another device", path);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FailErrno(errno, "uapi: socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::chmod(path.c_str(), 0600) < 0 ||
      ::listen(fd, 16) < 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, fmt::format("uapi: listen on {}", path));
  }
  auto stop = task::WakeFd::Open();
  if (!stop) {
    ::close(fd);
    return std::unexpected(errors::Wrap(stop.error(), "uapi"));
  }
  return std::make_unique<SocketServer>(dev, fd, std::move(*stop), path);
}

}  // namespace qm::wg
