#include "internal/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace qm::sockowner {

namespace {

constexpr int kTCPListen = 10;  // TCP_LISTEN in the kernel's states
constexpr int kTCPClose = 7;    // TCP_CLOSE: an unconnected UDP socket

}  // namespace

errors::Expected<Endpoint> ParseAddress(std::string_view ip, std::uint16_t port) {
  Endpoint e;
  e.port = port;
  std::string host(ip);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (inet_pton(AF_INET, host.c_str(), e.addr.data()) == 1) return e;
  if (inet_pton(AF_INET6, host.c_str(), e.addr.data()) == 1) {
    e.v6 = true;
    return e;
  }
  return errors::Fail("not an IP address: {}", ip);
}

errors::Expected<Endpoint> ParseEndpoint(std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail("not an address and port: {}", hostPort);
  auto portText = hostPort.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return errors::Fail("not an address and port: {}", hostPort);
  }
  auto host = hostPort.substr(0, colon);
  if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '[')) {
    return errors::Fail("not an address and port: {}", hostPort);
  }
  return ParseAddress(host, static_cast<std::uint16_t>(port));
}

namespace {

int openDiag() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd >= 0) {
    // The kernel answers at once; the limit only guards against a stuck
    // reply.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

class diagSocket {
 public:
  explicit diagSocket(int fd) : fd_(fd) {}

  // Sends one request and calls each(msg) for every socket in the answer.
  template <class F>
  errors::Expected<void> Ask(const inet_diag_req_v2& req, bool dump, F each) {
    if (fd_ < 0) return errors::FailErrno(errno, "socket diagnostics");
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.nlh.nlmsg_seq = 1;
    msg.req = req;
    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return errors::FailErrno(errno, "socket diagnostics");
    }
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::FailErrno(errno, "socket diagnostics");
      }
      std::size_t left = static_cast<std::size_t>(n);
      if (left == 0) return errors::Fail("socket diagnostics: no answer");
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= left;) {
        auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left - at) break;
        at += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          return errors::FailErrno(-e->error, "socket diagnostics");
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        if (!dump) return {};
      }
    }
  }

 private:
  int fd_;
};

void putAddr(__be32 out[4], const Endpoint& e) { std::memcpy(out, e.addr.data(), e.v6 ? 16 : 4); }

bool sameAddr(const __be32 in[4], const Endpoint& e) { return std::memcmp(in, e.addr.data(), e.v6 ? 16 : 4) == 0; }

bool zeroAddr(const __be32 in[4], bool v6) {
  static const std::uint8_t zero[16] = {};
  return std::memcmp(in, zero, v6 ? 16 : 4) == 0;
}

}  // namespace

Diag::Diag() : fd_(openDiag()) {}

Diag::~Diag() {
  if (fd_ >= 0) close(fd_);
}

errors::Expected<Socket> TCPEnd(std::string_view local, std::string_view remote) {
  return Diag().TCPEnd(local, remote);
}

errors::Expected<std::optional<Socket>> Receiver(Proto proto, const Endpoint& addr) {
  return Diag().Receiver(proto, addr);
}

errors::Expected<Socket> Diag::TCPEnd(std::string_view local, std::string_view remote) {
  auto l = ParseEndpoint(local);
  if (!l) return std::unexpected(l.error());
  auto r = ParseEndpoint(remote);
  if (!r) return std::unexpected(r.error());
  if (l->v6 != r->v6) return errors::Fail("not one connection: {} and {}", local, remote);
  inet_diag_req_v2 req{};
  req.sdiag_family = l->v6 ? AF_INET6 : AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(l->port);
  req.id.idiag_dport = htons(r->port);
  putAddr(req.id.idiag_src, *l);
  putAddr(req.id.idiag_dst, *r);
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<Socket> found;
  auto asked = diagSocket(fd_).Ask(req, false, [&](const inet_diag_msg& m) {
    found = Socket{.uid = m.idiag_uid, .inode = m.idiag_inode};
  });
  if (!asked) {
    if (asked.error().Errno() == ENOENT) return errors::Fail("no connection from {} to {}", local, remote);
    return std::unexpected(asked.error());
  }
  if (!found) return errors::Fail("no connection from {} to {}", local, remote);
  return *found;
}

errors::Expected<std::optional<Socket>> Diag::Receiver(Proto proto, const Endpoint& addr) {
  // Ranks: 3 bound to the address, 2 to the family's wildcard, 1 to the
  // IPv6 wildcard for an IPv4 address (or an IPv4-mapped one).
  int best = 0;
  std::optional<Socket> found;
  auto look = [&](bool v6) -> errors::Expected<void> {
    inet_diag_req_v2 req{};
    req.sdiag_family = v6 ? AF_INET6 : AF_INET;
    req.sdiag_protocol = proto == Proto::kTCP ? IPPROTO_TCP : IPPROTO_UDP;
    req.idiag_states = proto == Proto::kTCP ? (1u << kTCPListen) : (1u << kTCPClose);
    req.id.idiag_sport = htons(addr.port);
    req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return diagSocket(fd_).Ask(req, true, [&](const inet_diag_msg& m) {
      if (ntohs(m.id.idiag_sport) != addr.port) return;
      if (proto == Proto::kUDP && m.id.idiag_dport != 0) return;  // connected to one peer
      int rank = 0;
      if (v6 == addr.v6 && sameAddr(m.id.idiag_src, addr)) {
        rank = 3;
      } else if (zeroAddr(m.id.idiag_src, v6)) {
        rank = v6 == addr.v6 ? 2 : 1;
      } else if (v6 && !addr.v6) {
        // ::ffff:a.b.c.d
        const auto* b = reinterpret_cast<const std::uint8_t*>(m.id.idiag_src);
        static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, prefix, 12) == 0 && std::memcmp(b + 12, addr.addr.data(), 4) == 0) rank = 3;
      }
      if (rank > best) {
        best = rank;
        found = Socket{.uid = m.idiag_uid, .inode = m.idiag_inode};
      }
    });
  };
  if (auto r = look(addr.v6); !r) return std::unexpected(r.error());
  if (!addr.v6 && best < 2) {
    // A host without IPv6 answers the IPv6 dump with an error: no socket.
    (void)look(true);
  }
  return found;
}

std::optional<Process> Holder(std::uint64_t inode, const std::string& procRoot) {
  if (inode == 0) return std::nullopt;
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* procs = opendir(procRoot.c_str());
  if (procs == nullptr) return std::nullopt;
  std::optional<Process> found;
  while (!found) {
    dirent* p = readdir(procs);
    if (p == nullptr) break;
    std::string_view pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string fdDir = procRoot + "/" + std::string(pid) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      char link[64];
      std::string path = fdDir + "/" + f->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof link);
      if (n <= 0 || std::string_view(link, static_cast<std::size_t>(n)) != want) continue;
      Process proc;
      std::from_chars(pid.data(), pid.data() + pid.size(), proc.pid);
      std::ifstream comm(procRoot + "/" + std::string(pid) + "/comm");
      std::getline(comm, proc.name);
      struct stat st{};
      if (stat((procRoot + "/" + std::string(pid)).c_str(), &st) == 0) proc.uid = st.st_uid;
      found = proc;
      break;
    }
    closedir(fds);
  }
  closedir(procs);
  return found;
}

namespace {

errors::Expected<void> trusted(std::string_view hostPort, uid_t uid) {
  if (uid == 0 || uid == geteuid()) return {};
  return errors::Fail("the program on {} is not the Quillmere service (it runs as {}): the token was not sent to it",
                      hostPort, UserText(uid));
}

std::string endpointText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

}  // namespace

errors::Expected<void> ServedByRootOrSelf(std::string_view hostPort) {
  auto ep = ParseEndpoint(hostPort);
  if (!ep) return {};  // a host name: the caller's own choice
  auto sock = Receiver(Proto::kTCP, *ep);
  if (!sock) return std::unexpected(sock.error());
  // Nothing listens: the connection will fail and nothing is sent.
  if (!*sock) return {};
  return trusted(hostPort, (**sock).uid);
}

errors::Expected<void> PeerIsRootOrSelf(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return errors::FailErrno(errno, "getsockname");
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return errors::FailErrno(errno, "getpeername");
  // The server's end of the connection belongs to the user of its listener.
  const std::string server = endpointText(peer);
  auto end = TCPEnd(server, endpointText(local));
  if (!end) return std::unexpected(end.error());
  return trusted(server, end->uid);
}

std::string UserText(uid_t uid) {
  passwd pw{};
  passwd* got = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &got) == 0 && got != nullptr) return fmt::format("user {}", got->pw_name);
  return fmt::format("user {}", uid);
}

}  // namespace qm::sockowner
