// The forwarding stack on lwIP. lwIP runs one stack per process (its own
// timer thread, one core lock); each forwarder is one interface of it.
// lwIP accepts packets only for its interfaces' addresses, so the interface
// takes the destination of each packet as its address while that packet is
// handed in (under the core lock). A TCP listener for a destination port is
// made when the first SYN to it has been dialled outside successfully, so a
// peer's handshake completes only once the outside host has accepted.
//
// Packets from peers come in batches: the stack takes a whole batch under
// one taking of the core lock, and the data it hands to connections is then
// written to their outside sockets by the same thread, as far as a socket
// takes it without waiting; only the rest goes to the connection's task.
// Packets toward peers go straight from the interface's output to emit.
//
// Locks: the lwIP core lock is taken before mu_ and before a connection's
// or flow's own lock; nothing waits for the core lock while holding mu_.
#include "internal/client/netstack/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "internal/clock/clock.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

extern "C" {
#include "lwip/inet_chksum.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
}

namespace qm::client {
namespace {

constexpr int kMTU = 1280;
constexpr std::size_t kMaxDials = 1024;
constexpr int kMaxPings = 64;
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kPingTimeout = std::chrono::seconds(5);
constexpr std::size_t kUDPQueue = 256;
constexpr std::size_t kReadAhead = 4 << 20;
// The buffer of a batch's packets toward peers that a thread keeps for the
// next batch; a larger one goes.
constexpr std::size_t kOutKeep = 256 << 10;
// Data from outside the stack holds for a peer beyond what it has sent:
// more than a batch of the peer's acknowledgements lets it send at once.
// The stack walks its queue of unsent segments on every write, so a queue
// as long as the send buffer costs more than the copying; the rest waits in
// the outside socket.
constexpr std::size_t kUnsentMax = 1 << 20;
// Descriptors kept for the rest of the node whatever the limit.
constexpr std::size_t kFDReserveMin = 64;
// Descriptors of one UDP flow: its socket, its end signal, its idle timer.
constexpr std::size_t kFlowFDs = 3;

void initStack() {
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

// Holds lwIP's core lock.
struct coreLock {
  coreLock() { LOCK_TCPIP_CORE(); }
  ~coreLock() { UNLOCK_TCPIP_CORE(); }
  coreLock(const coreLock&) = delete;
  coreLock& operator=(const coreLock&) = delete;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// A flow as the peer sees it: its address and port, and the outside ones.
struct flowKey {
  std::array<std::uint8_t, 4> src{}, dst{};
  std::uint16_t sport = 0, dport = 0;
  auto operator<=>(const flowKey&) const = default;
};

flowKey keyOf(std::span<const std::uint8_t> pkt, std::size_t ihl) {
  flowKey k;
  std::copy_n(pkt.begin() + 12, 4, k.src.begin());
  std::copy_n(pkt.begin() + 16, 4, k.dst.begin());
  k.sport = be16(&pkt[ihl]);
  k.dport = be16(&pkt[ihl + 2]);
  return k;
}

sockaddr_in sockaddrOf(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.data(), 4);
  sa.sin_port = htons(port);
  return sa;
}

ip_addr_t lwipAddr(const std::array<std::uint8_t, 4>& a) {
  ip_addr_t x;
  std::uint32_t v;
  std::memcpy(&v, a.data(), 4);
  ip_addr_set_ip4_u32_val(x, v);
  return x;
}

std::array<std::uint8_t, 4> addrOf(const ip_addr_t* a) {
  std::array<std::uint8_t, 4> out;
  std::uint32_t v = ip4_addr_get_u32(ip_2_ip4(a));
  std::memcpy(out.data(), &v, 4);
  return out;
}

// Waits until fd is ready for events, stop is readable, or the time passes.
// True when fd is ready.
bool waitFd(int fd, short events, int stop, std::chrono::milliseconds limit) {
  pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p[1].revents != 0) return false;
    return p[0].revents != 0;
  }
}

// Writes every buffer whole, in order, with as few system calls as the
// socket takes.
bool writevAll(int fd, std::vector<iovec>& iov) {
  std::size_t i = 0;
  while (i < iov.size()) {
    int n = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    msghdr m{};
    m.msg_iov = &iov[i];
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<std::size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) {
      left -= iov[i].iov_len;
      i++;
    }
    if (left > 0) {
      iov[i].iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

// An IPv4 header of 20 bytes without options, with its checksum.
void ipHeader(std::uint8_t* h, std::size_t total, std::uint8_t proto, const std::array<std::uint8_t, 4>& from,
              const std::array<std::uint8_t, 4>& to) {
  std::memset(h, 0, 20);
  h[0] = 0x45;
  put16(h + 2, static_cast<std::uint16_t>(total));
  h[8] = 64;
  h[9] = proto;
  std::copy(from.begin(), from.end(), h + 12);
  std::copy(to.begin(), to.end(), h + 16);
  put16(h + 10, internetChecksum({h, 20}));
}

// The reset that refuses a peer's SYN: from the outside address and port,
// acknowledging the SYN.
std::vector<std::uint8_t> resetFor(std::span<const std::uint8_t> syn, std::size_t ihl) {
  flowKey k = keyOf(syn, ihl);
  std::vector<std::uint8_t> out(40);
  std::uint8_t* t = out.data() + 20;
  put16(t, k.dport);
  put16(t + 2, k.sport);
  put32(t + 8, be32(&syn[ihl + 4]) + 1);
  t[12] = 5 << 4;
  t[13] = 0x14;  // RST, ACK
  std::array<std::uint8_t, 32> pseudo{};
  std::copy(k.dst.begin(), k.dst.end(), pseudo.begin());
  std::copy(k.src.begin(), k.src.end(), pseudo.begin() + 4);
  pseudo[9] = 6;
  put16(&pseudo[10], 20);
  std::copy(t, t + 20, pseudo.begin() + 12);
  put16(t + 16, internetChecksum(pseudo));
  ipHeader(out.data(), out.size(), 6, k.dst, k.src);
  return out;
}

// An ICMP socket for echo requests: an unprivileged datagram socket, or a
// raw one where the system keeps those from this process (by default
// net.ipv4.ping_group_range admits no group). A raw socket gets replies with
// their IP header and is limited to echo replies from dst.
struct icmpSocket {
  int fd = -1;
  bool raw = false;
};

icmpSocket openICMP(const std::array<std::uint8_t, 4>& dst) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, false};
  if (errno != EACCES && errno != EPERM && errno != EPROTONOSUPPORT) return {};
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return {};
  icmp_filter only{~(1u << ICMP_ECHOREPLY)};
  sockaddr_in sa = sockaddrOf(dst, 0);
  if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &only, sizeof only) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, true};
}

// Sends one echo request to dst and waits up to kPingTimeout (or until stop
// is readable) for its reply: the same sequence number and data, and on a
// raw socket also the same identifier (a datagram socket's identifier is
// the kernel's, which matches the replies to it).
bool pingOnce(const std::array<std::uint8_t, 4>& dst, std::uint16_t id, std::uint16_t seq,
              const std::vector<std::uint8_t>& data, int stop) {
  icmpSocket s = openICMP(dst);
  if (s.fd < 0) return false;
  std::vector<std::uint8_t> req(8 + data.size());
  req[0] = 8;
  put16(&req[4], id);
  put16(&req[6], seq);
  std::copy(data.begin(), data.end(), req.begin() + 8);
  put16(&req[2], internetChecksum(req));
  sockaddr_in sa = sockaddrOf(dst, 0);
  bool ok = false;
  if (::sendto(s.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
      static_cast<ssize_t>(req.size())) {
    auto deadline = clock::System().MonoNow() + kPingTimeout;
    std::vector<std::uint8_t> buf(65535);
    while (!ok) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::System().MonoNow());
      if (left.count() <= 0 || !waitFd(s.fd, POLLIN, stop, left)) break;
      ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // an unreachable destination, reported by ICMP
      std::span<const std::uint8_t> m(buf.data(), static_cast<std::size_t>(n));
      if (s.raw) {
        std::size_t ihl = (m[0] & 0x0f) * 4u;
        if (ihl < 20 || m.size() < ihl) continue;
        m = m.subspan(ihl);
      }
      if (m.size() < 8 || m[0] != 0 || be16(&m[6]) != seq || (s.raw && be16(&m[4]) != id)) continue;
      ok = m.size() - 8 == data.size() && std::equal(data.begin(), data.end(), m.begin() + 8);
    }
  }
  ::close(s.fd);
  return ok;
}

// The descriptors the forwarder may hold at once: half of what the process
// may open beyond a reserve for the rest of the node (a quarter of the
// limit, at least kFDReserveMin), and of that at most a quarter for any one
// peer. So neither the node (its API, its files, its other connections)
// nor the other peers run out of descriptors because of one peer's
// connections and flows. Its lock is taken last, after any other.
class fdBudget {
 public:
  explicit fdBudget(std::size_t limit) {
    std::size_t reserve = std::max(kFDReserveMin, limit / 4);
    total_ = limit > reserve ? (limit - reserve) / 2 : 0;
    share_ = total_ / 4;
  }
  std::size_t total() const { return total_; }
  std::size_t share() const { return share_; }
  bool take(const std::array<std::uint8_t, 4>& peer, std::size_t n) {
    task::MutexLock lock(mu_);
    std::size_t& mine = byPeer_[peer];
    if (used_ + n > total_ || mine + n > share_) {
      if (mine == 0) byPeer_.erase(peer);
      return false;
    }
    used_ += n;
    mine += n;
    return true;
  }
  void give(const std::array<std::uint8_t, 4>& peer, std::size_t n) {
    task::MutexLock lock(mu_);
    used_ -= n;
    auto it = byPeer_.find(peer);
    if ((it->second -= n) == 0) byPeer_.erase(it);
  }

 private:
  std::size_t total_ = 0, share_ = 0;
  task::Mutex mu_;
  std::size_t used_ QM_GUARDED_BY(mu_) = 0;
  std::map<std::array<std::uint8_t, 4>, std::size_t> byPeer_ QM_GUARDED_BY(mu_);
};

// Descriptors taken from the budget for one peer, given back when the
// lease goes.
class fdLease {
 public:
  fdLease() = default;
  // An empty lease when the budget has no room.
  static fdLease Take(const std::shared_ptr<fdBudget>& b, const std::array<std::uint8_t, 4>& peer, std::size_t n) {
    fdLease l;
    if (b->take(peer, n)) {
      l.b_ = b;
      l.peer_ = peer;
      l.n_ = n;
    }
    return l;
  }
  fdLease(fdLease&& o) noexcept : b_(std::move(o.b_)), peer_(o.peer_), n_(o.n_) { o.b_.reset(); }
  fdLease& operator=(fdLease&& o) noexcept {
    if (this != &o) {
      release();
      b_ = std::move(o.b_);
      peer_ = o.peer_;
      n_ = o.n_;
      o.b_.reset();
    }
    return *this;
  }
  ~fdLease() { release(); }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  void release() {
    if (b_) b_->give(peer_, n_);
    b_.reset();
  }
  std::shared_ptr<fdBudget> b_;
  std::array<std::uint8_t, 4> peer_{};
  std::size_t n_ = 0;
};

// The process's soft limit on open files.
std::size_t fileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// A TCP connection that the outside host accepted, waiting for the peer's
// handshake to end in the stack.
struct dialedConn {
  int fd = -1;
  clock::MonoTime at;
  fdLease lease;
};

class lwipForwarder;

// Data from the peer as the stack handed it over: a pbuf chain, how much of
// its start was written already, and whether its window was given back.
struct chunk {
  pbuf* p = nullptr;
  std::size_t off = 0;
  bool credited = false;
};

// One TCP connection a peer opened through the node: the stack's end and
// the outside socket. Data from the peer is written by the thread that
// handed it to the stack where the socket takes it at once, otherwise by the
// connection's task toward the outside; data from the outside is copied in
// by its task toward the peer.
struct tcpConn : std::enable_shared_from_this<tcpConn> {
  lwipForwarder* fw = nullptr;
  tcp_pcb* pcb = nullptr;  // under the core lock; null once lwIP freed it
  int fd = -1;
  task::Mutex mu;
  task::CondVar cv;
  std::deque<chunk> in QM_GUARDED_BY(mu);    // from the peer, in order
  std::size_t queued QM_GUARDED_BY(mu) = 0;  // bytes in `in`
  bool writing QM_GUARDED_BY(mu) = false;    // a thread writes to fd, from the front of `in`
  bool touched QM_GUARDED_BY(mu) = false;    // listed in the current batch
  int batchRecvs = 0;  // deliveries of data in the current batch, under the core lock
  bool eof QM_GUARDED_BY(mu) = false;        // the peer sent FIN
  bool gone QM_GUARDED_BY(mu) = false;       // reset, aborted or stopped
  std::uint64_t sentGen QM_GUARDED_BY(mu) = 0;
  std::atomic<int> alive{2};
  fdLease lease;  // for fd
  ~tcpConn() {
    for (auto& c : in) pbuf_free(c.p);
  }
};

// The connections a batch handed data to, written once the core lock is
// released, and the packets the stack answered the batch with (its
// acknowledgements), handed on together after it; set on the injecting
// thread for the batch's duration.
thread_local std::vector<std::shared_ptr<tcpConn>>* batchConns = nullptr;
// Packets toward peers, one after the other in one buffer; an empty one was
// taken back.
struct outBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> pkts;  // offset and length in bytes
  std::span<const std::uint8_t> at(std::size_t i) const { return {bytes.data() + pkts[i].first, pkts[i].second}; }
  void clear() {
    bytes.clear();
    pkts.clear();
  }
};
thread_local outBatch* batchOut = nullptr;
// The last pure acknowledgement of each connection among batchOut: its
// index there.
thread_local std::vector<std::pair<flowKey, std::size_t>>* batchAcks = nullptr;
// The connections whose data the batch's acknowledgements took off the
// stack's send buffer: their tasks toward the peer are woken once the core
// lock is released, so that they do not wake only to wait for it.
thread_local std::vector<std::shared_ptr<tcpConn>>* batchSent = nullptr;

// A pure acknowledgement toward a peer: TCP over IPv4 with ACK alone (PSH
// aside) and no data. Its connection as the peer sees it (the peer's end as
// src) and its acknowledgement number.
struct pureAck {
  flowKey key;
  std::uint32_t ack = 0;
};

std::optional<pureAck> pureAckOf(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 40 || pkt[0] >> 4 != 4 || pkt[9] != 6 || (be16(&pkt[6]) & 0x3fff) != 0) return std::nullopt;
  std::size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (ihl < 20 || pkt.size() < ihl + 20) return std::nullopt;
  std::size_t thl = (pkt[ihl + 12] >> 4) * 4u;
  if (thl < 20 || std::min<std::size_t>(pkt.size(), be16(&pkt[2])) != ihl + thl) return std::nullopt;
  if ((pkt[ihl + 13] & ~0x08) != 0x10) return std::nullopt;
  pureAck a;
  std::copy_n(pkt.begin() + 16, 4, a.key.src.begin());
  std::copy_n(pkt.begin() + 12, 4, a.key.dst.begin());
  a.key.sport = be16(&pkt[ihl + 2]);
  a.key.dport = be16(&pkt[ihl]);
  a.ack = be32(&pkt[ihl + 8]);
  return a;
}

// One UDP flow: the stack's endpoint and a connected outside socket. Its
// descriptors close with the last reference (its two tasks, its idle timer).
struct udpFlow : std::enable_shared_from_this<udpFlow> {
  flowKey key;
  udp_pcb* pcb = nullptr;  // under the core lock
  int fd = -1;
  int wake = -1;  // readable once the flow ends
  int tick = -1;  // readable when the idle timer of the outside direction fired
  std::chrono::seconds idle{120};
  const clock::Clock* clk = nullptr;  // the stack's
  task::Mutex mu;
  task::CondVar cv;
  // Datagrams from the peer the injecting thread could not send at once.
  std::deque<std::vector<std::uint8_t>> in QM_GUARDED_BY(mu);
  clock::MonoTime lastIn QM_GUARDED_BY(mu);  // the last datagram from the peer
  bool ended QM_GUARDED_BY(mu) = false;
  fdLease lease;  // for the three descriptors, given back after they closed
  ~udpFlow() {
    for (int d : {fd, wake, tick}) {
      if (d >= 0) ::close(d);
    }
  }
};

// The datagrams a batch brought for UDP flows, sent after it the same way.
thread_local std::vector<std::pair<std::shared_ptr<udpFlow>, std::vector<std::uint8_t>>>* batchUDP = nullptr;

class lwipForwarder final : public forwarder {
 public:
  lwipForwarder(emitFunc emit, const clock::Clock& clk)
      : emit_(std::move(emit)), clk_(clk), group_(ctx_), fds_(std::make_shared<fdBudget>(fileLimit())) {}
  ~lwipForwarder() override { close(); }

  errors::Expected<void> start();
  void injectAll(std::span<const std::span<const std::uint8_t>> pkts) override;
  void close() override;

 private:
  static err_t nifInit(netif* n);
  static err_t nifOutput(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t onSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void onErr(void* arg, err_t err);
  static void onUDP(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);

  // Copies a packet into a pbuf for the stack; null when out of memory.
  static pbuf* copyIn(std::span<const std::uint8_t> pkt);
  // Hands pbufs to the stack under one taking of the core lock, then writes
  // what they brought to the connections' outside sockets.
  void feedAll(std::vector<pbuf*>& ps);
  void feed(std::span<const std::uint8_t> pkt) {
    std::vector<pbuf*> one;
    if (pbuf* p = copyIn(pkt)) one.push_back(p);
    feedAll(one);
  }
  void output(std::span<const std::uint8_t> pkt) { emit_(pkt); }
  void syn(std::span<const std::uint8_t> pkt, std::size_t ihl);
  void dial(flowKey k, std::vector<std::uint8_t> syn, std::size_t ihl, fdLease lease);
  bool listenLocked(std::uint16_t port);
  void startConn(const std::shared_ptr<tcpConn>& c);
  void connToOutside(const std::shared_ptr<tcpConn>& c);
  // Writes what the peer sent to the outside socket without waiting; what
  // the socket does not take is left to the connection's task.
  void flushToOutside(const std::shared_ptr<tcpConn>& c);
  // Gives the peer its window back for bytes written outside.
  void credit(const std::shared_ptr<tcpConn>& c, std::size_t n);
  // Ends a connection whose outside socket failed.
  void abortConn(const std::shared_ptr<tcpConn>& c);
  // Sends a peer's datagram outside without waiting, unless earlier ones
  // wait for the flow's task; one the socket does not take goes to it.
  static void sendToOutside(const std::shared_ptr<udpFlow>& f, std::vector<std::uint8_t> d);
  void connToPeer(const std::shared_ptr<tcpConn>& c);
  void connDone(const std::shared_ptr<tcpConn>& c);
  void udp(std::span<const std::uint8_t> pkt, std::size_t ihl);
  void endFlow(const std::shared_ptr<udpFlow>& f);
  void toPeer(const std::shared_ptr<udpFlow>& f);
  void ping(std::span<const std::uint8_t> pkt);

  emitFunc emit_;
  const clock::Clock& clk_;
  task::WithCancelResult wc_ = task::WithCancel(task::Context());
  task::Context ctx_ = wc_.ctx;
  task::Group group_;
  std::unique_ptr<netif> nif_ = std::make_unique<netif>();
  bool nifAdded_ = false;
  int stopFd_ = -1;
  std::atomic<int> pings_{0};
  std::map<std::uint16_t, tcp_pcb*> listeners_;  // under the core lock
  std::shared_ptr<fdBudget> fds_;

  task::Mutex mu_;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  std::map<flowKey, std::vector<std::uint8_t>> dialing_ QM_GUARDED_BY(mu_);
  std::map<flowKey, dialedConn> dialed_ QM_GUARDED_BY(mu_);
  std::set<std::shared_ptr<tcpConn>> conns_ QM_GUARDED_BY(mu_);
  std::map<flowKey, std::shared_ptr<udpFlow>> flows_ QM_GUARDED_BY(mu_);
};

err_t lwipForwarder::nifInit(netif* n) {
  n->name[0] = 'q';
  n->name[1] = 'f';
  n->mtu = kMTU;
  n->output = nifOutput;
  n->flags = 0;
  return ERR_OK;
}

err_t lwipForwarder::nifOutput(netif* n, pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<lwipForwarder*>(n->state);
  if (batchOut == nullptr) {
    thread_local std::vector<std::uint8_t> one;
    one.resize(p->tot_len);
    pbuf_copy_partial(p, one.data(), p->tot_len, 0);
    self->output(one);
    return ERR_OK;
  }
  std::size_t at = batchOut->bytes.size();
  batchOut->bytes.resize(at + p->tot_len);
  pbuf_copy_partial(p, batchOut->bytes.data() + at, p->tot_len, 0);
  std::size_t idx = batchOut->pkts.size();
  batchOut->pkts.emplace_back(at, p->tot_len);
  // A pure acknowledgement replaces the one before it in the batch for
  // the same connection when it acknowledges more: a batch of in-order
  // data goes out as one cumulative acknowledgement. Duplicates (the same
  // number, after a gap) all go, as the peer's loss recovery counts
  // them; what lies beyond a gap the stack reports again in every later
  // acknowledgement's selective acknowledgements. Fewer, larger
  // acknowledgements cost both ends less, and the peer's congestion
  // control reads them as the aggregated acknowledgements of a fast
  // receiver.
  if (auto a = pureAckOf(batchOut->at(idx))) {
    auto it = std::find_if(batchAcks->begin(), batchAcks->end(), [&](const auto& e) { return e.first == a->key; });
    if (it != batchAcks->end()) {
      auto pa = pureAckOf(batchOut->at(it->second));
      if (pa && static_cast<std::int32_t>(a->ack - pa->ack) > 0) batchOut->pkts[it->second].second = 0;
      it->second = idx;
    } else {
      batchAcks->emplace_back(a->key, idx);
    }
  }
  return ERR_OK;
}

errors::Expected<void> lwipForwarder::start() {
  initStack();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return std::unexpected(errors::Errorf("forwarding stack: eventfd: {}", std::strerror(errno)));
  {
    coreLock core;
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 10, 255, 255, 254);
    ip4_addr_set_zero(&mask);
    ip4_addr_set_zero(&gw);
    *nif_ = netif{};
    if (netif_add(nif_.get(), &addr, &mask, &gw, this, nifInit, ip4_input) == nullptr) {
      return std::unexpected(errors::Errorf("forwarding stack: cannot add the interface"));
    }
    nifAdded_ = true;
    netif_set_up(nif_.get());
    netif_set_link_up(nif_.get());
  }
  return {};
}

pbuf* lwipForwarder::copyIn(std::span<const std::uint8_t> pkt) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (p != nullptr) pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
  return p;
}

void lwipForwarder::feedAll(std::vector<pbuf*>& ps) {
  if (ps.empty()) return;
  std::vector<std::shared_ptr<tcpConn>> touched;
  thread_local outBatch outs;
  outs.clear();
  std::vector<std::pair<std::shared_ptr<udpFlow>, std::vector<std::uint8_t>>> datagrams;
  std::vector<std::pair<flowKey, std::size_t>> acks;
  std::vector<std::shared_ptr<tcpConn>> sent;
  {
    coreLock core;
    batchConns = &touched;
    batchOut = &outs;
    batchAcks = &acks;
    batchSent = &sent;
    batchUDP = &datagrams;
    for (pbuf* p : ps) {
      if (!nifAdded_) {
        pbuf_free(p);
        continue;
      }
      // The interface answers to each packet's destination while it is in.
      std::uint32_t dst;
      std::memcpy(&dst, static_cast<const std::uint8_t*>(p->payload) + 16, 4);
      ip4_addr_set_u32(ip_2_ip4(&nif_->ip_addr), dst);
      ip4_input(p, nif_.get());
    }
    // A connection that got data more than once in the batch acknowledges
    // all of it at its end instead of leaving its last segment to the
    // delayed acknowledgement's timer: the peer hears of the whole batch at
    // once. A lone segment keeps the usual delay, which lets its
    // acknowledgement ride on an answer.
    for (auto& c : touched) {
      if (c->pcb != nullptr && c->batchRecvs > 1 && (c->pcb->flags & TF_ACK_DELAY) != 0) {
        tcp_set_flags(c->pcb, TF_ACK_NOW);
        tcp_output(c->pcb);
      }
      c->batchRecvs = 0;
    }
    batchConns = nullptr;
    batchOut = nullptr;
    batchAcks = nullptr;
    batchSent = nullptr;
    batchUDP = nullptr;
  }
  ps.clear();
  for (auto& c : sent) {
    task::MutexLock lock(c->mu);
    c->cv.NotifyAll();
  }
  for (std::size_t i = 0; i < outs.pkts.size(); i++) {
    if (outs.pkts[i].second > 0) output(outs.at(i));
  }
  if (outs.bytes.capacity() > kOutKeep) outs = outBatch{};
  for (auto& [f, d] : datagrams) sendToOutside(f, std::move(d));
  for (auto& c : touched) flushToOutside(c);
}

void lwipForwarder::injectAll(std::span<const std::span<const std::uint8_t>> pkts) {
  std::vector<pbuf*> batch;
  batch.reserve(pkts.size());
  for (auto pkt : pkts) {
    if (pkt.size() < 20 || pkt.size() > 0xffff) continue;
    std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    bool first = (be16(&pkt[6]) & 0x1fff) == 0;
    bool plain = false;
    switch (pkt[9]) {
      case 1:
        ping(pkt);
        break;
      case 6:
        if (first && ihl >= 20 && pkt.size() >= ihl + 20 && (pkt[ihl + 13] & 0x12) == 0x02) {
          // The packets before it go in first, in order.
          feedAll(batch);
          syn(pkt, ihl);
        } else {
          plain = true;
        }
        break;
      case 17:
        if (first && ihl >= 20 && pkt.size() >= ihl + 8) udp(pkt, ihl);
        plain = true;
        break;
      default:
        break;
    }
    if (!plain) continue;
    if (pbuf* p = copyIn(pkt)) batch.push_back(p);
  }
  feedAll(batch);
}

void lwipForwarder::syn(std::span<const std::uint8_t> pkt, std::size_t ihl) {
  flowKey k = keyOf(pkt, ihl);
  {
    task::MutexLock lock(mu_);
    if (closed_) return;
    if (!dialed_.contains(k)) {
      if (dialing_.contains(k) || dialing_.size() >= kMaxDials) return;
      // No descriptor for the peer: refused like a dial that failed.
      auto lease = std::make_shared<fdLease>(fdLease::Take(fds_, k.src, 1));
      if (!*lease) {
        output(resetFor(pkt, ihl));
        return;
      }
      dialing_[k] = std::vector<std::uint8_t>(pkt.begin(), pkt.end());
      std::vector<std::uint8_t> copy(pkt.begin(), pkt.end());
      group_.Go([this, k, copy = std::move(copy), ihl, lease](const task::Context&) mutable {
        dial(k, std::move(copy), ihl, std::move(*lease));
      });
      return;
    }
  }
  feed(pkt);
}

void lwipForwarder::dial(flowKey k, std::vector<std::uint8_t> syn, std::size_t ihl, fdLease lease) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (fd >= 0) {
    sockaddr_in sa = sockaddrOf(k.dst, k.dport);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS &&
               waitFd(fd, POLLOUT, stopFd_, std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout))) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  if (ok) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    coreLock core;
    task::MutexLock lock(mu_);
    dialing_.erase(k);
    if (closed_ || !listenLocked(k.dport)) {
      ::close(fd);
      return;
    }
    // A handshake the peer never completes leaves its socket here; drop
    // those of earlier dials that waited too long.
    auto now = clock::System().MonoNow();
    std::erase_if(dialed_, [&](auto& e) {
      if (now - e.second.at < std::chrono::seconds(75)) return false;
      ::close(e.second.fd);
      return true;
    });
    dialed_[k] = dialedConn{fd, now, std::move(lease)};
  } else {
    if (fd >= 0) ::close(fd);
    {
      task::MutexLock lock(mu_);
      dialing_.erase(k);
      if (closed_) return;
    }
    output(resetFor(syn, ihl));
    return;
  }
  feed(syn);
}

bool lwipForwarder::listenLocked(std::uint16_t port) {
  if (listeners_.contains(port)) return true;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return false;
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, nif_.get());
  if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
    tcp_abort(pcb);
    return false;
  }
  err_t err = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (l == nullptr) {
    tcp_abort(pcb);
    return false;
  }
  tcp_arg(l, this);
  tcp_accept(l, onAccept);
  listeners_[port] = l;
  return true;
}

err_t lwipForwarder::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<lwipForwarder*>(arg);
  if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
  flowKey k{addrOf(&pcb->remote_ip), addrOf(&pcb->local_ip), pcb->remote_port, pcb->local_port};
  auto c = std::make_shared<tcpConn>();
  {
    task::MutexLock lock(self->mu_);
    auto it = self->dialed_.find(k);
    if (self->closed_ || it == self->dialed_.end()) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    c->fd = it->second.fd;
    c->lease = std::move(it->second.lease);
    self->dialed_.erase(it);
    self->conns_.insert(c);
  }
  c->fw = self;
  c->pcb = pcb;
  ip_set_option(pcb, SOF_KEEPALIVE);
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  self->startConn(c);
  return ERR_OK;
}

err_t lwipForwarder::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<tcpConn*>(arg);
  if (c == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  task::MutexLock lock(c->mu);
  if (p == nullptr) {
    c->eof = true;
    c->cv.NotifyAll();
    return ERR_OK;
  }
  if (c->gone) {
    pbuf_free(p);
    return ERR_OK;
  }
  // Bytes up to kReadAhead are acknowledged to the peer as they arrive, the
  // rest once the outside socket took them.
  std::size_t n = p->tot_len;
  bool credit = c->queued + n <= kReadAhead;
  c->queued += n;
  c->in.push_back({p, 0, credit});
  if (credit) tcp_recved(pcb, static_cast<u16_t>(n));
  if (batchConns == nullptr) {
    c->cv.NotifyAll();  // not from a batch: the task writes it
    return ERR_OK;
  }
  c->batchRecvs++;
  if (!c->touched) {
    c->touched = true;
    batchConns->push_back(c->shared_from_this());
  }
  return ERR_OK;
}

err_t lwipForwarder::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<tcpConn*>(arg);
  if (c == nullptr) return ERR_OK;
  task::MutexLock lock(c->mu);
  c->sentGen++;
  if (batchSent == nullptr) {
    c->cv.NotifyAll();
  } else if (std::find_if(batchSent->begin(), batchSent->end(), [&](const auto& x) { return x.get() == c; }) ==
             batchSent->end()) {
    batchSent->push_back(c->shared_from_this());
  }
  return ERR_OK;
}

void lwipForwarder::onErr(void* arg, err_t) {
  auto* c = static_cast<tcpConn*>(arg);
  if (c == nullptr) return;
  c->pcb = nullptr;  // lwIP has freed it
  {
    task::MutexLock lock(c->mu);
    c->gone = true;
    c->cv.NotifyAll();
  }
  ::shutdown(c->fd, SHUT_RDWR);
}

void lwipForwarder::startConn(const std::shared_ptr<tcpConn>& c) {
  group_.Go([this, c](const task::Context&) { connToOutside(c); });
  group_.Go([this, c](const task::Context&) { connToPeer(c); });
}

namespace {

// The iovecs of queued chunks, from each one's unwritten part.
void chunkIovecs(const std::deque<chunk>& cs, std::vector<iovec>& iov) {
  iov.clear();
  for (const auto& c : cs) {
    std::size_t skip = c.off;
    for (pbuf* q = c.p; q != nullptr; q = q->next) {
      if (skip >= q->len) {
        skip -= q->len;
        continue;
      }
      iov.push_back({static_cast<std::uint8_t*>(q->payload) + skip, q->len - skip});
      skip = 0;
    }
  }
}

// Drops the first n written bytes from the front of cs; the bytes among
// them whose window was not given back yet.
std::size_t dropWritten(std::deque<chunk>& cs, std::size_t n) {
  std::size_t uncredited = 0;
  while (n > 0 && !cs.empty()) {
    chunk& c = cs.front();
    std::size_t left = c.p->tot_len - c.off;
    std::size_t k = std::min(left, n);
    if (!c.credited) uncredited += k;
    n -= k;
    if (k == left) {
      pbuf_free(c.p);
      cs.pop_front();
    } else {
      c.off += k;
    }
  }
  return uncredited;
}

}  // namespace

void lwipForwarder::credit(const std::shared_ptr<tcpConn>& c, std::size_t n) {
  if (n == 0) return;
  coreLock core;
  while (c->pcb != nullptr && n > 0) {
    auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
    tcp_recved(c->pcb, k);
    n -= k;
  }
}

void lwipForwarder::abortConn(const std::shared_ptr<tcpConn>& c) {
  {
    coreLock core;
    if (c->pcb != nullptr) {
      tcp_arg(c->pcb, nullptr);
      tcp_abort(c->pcb);
      c->pcb = nullptr;
    }
  }
  task::MutexLock lock(c->mu);
  c->gone = true;
  c->cv.NotifyAll();
}

void lwipForwarder::flushToOutside(const std::shared_ptr<tcpConn>& c) {
  std::deque<chunk> batch;
  {
    task::MutexLock lock(c->mu);
    c->touched = false;
    // The task writes already (it takes the new data next), or is gone.
    if (c->writing || c->gone || c->in.empty()) return;
    c->writing = true;
    batch.swap(c->in);
  }
  std::vector<iovec> iov;
  chunkIovecs(batch, iov);
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
  ssize_t w;
  do {
    w = ::sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  std::size_t done = w > 0 ? static_cast<std::size_t>(w) : 0;
  std::size_t uncredited = dropWritten(batch, done);
  {
    task::MutexLock lock(c->mu);
    c->writing = false;
    c->queued -= done;
    // The rest goes back in front of what came meanwhile; the task takes
    // it (and any end of the stream) from there, waiting on the socket.
    if (!batch.empty()) {
      for (auto& ch : c->in) batch.push_back(ch);
      c->in.swap(batch);
    }
    if (!c->in.empty() || c->eof) c->cv.NotifyAll();
  }
  credit(c, uncredited);
}

// Writes what the peer sends to the outside socket when the thread that
// handed it to the stack could not (the socket was full), and ends the
// outside direction after the peer's FIN; opens the peer's window only for
// bytes the outside socket took. Everything queued is written at once (one
// system call for many segments).
void lwipForwarder::connToOutside(const std::shared_ptr<tcpConn>& c) {
  std::deque<chunk> batch;
  std::vector<iovec> iov;
  for (;;) {
    bool eof = false;
    {
      task::UniqueLock lock(c->mu);
      c->cv.Wait(lock, [&]() QM_REQUIRES(c->mu) { return c->gone || (!c->writing && (!c->in.empty() || c->eof)); });
      if (c->gone) break;
      if (!c->in.empty()) {
        batch.swap(c->in);
        c->writing = true;
      } else {
        eof = true;
      }
    }
    if (eof) {
      ::shutdown(c->fd, SHUT_WR);
      break;
    }
    std::size_t total = 0;
    for (const auto& ch : batch) total += ch.p->tot_len - ch.off;
    chunkIovecs(batch, iov);
    bool ok = writevAll(c->fd, iov);
    std::size_t uncredited = dropWritten(batch, total);
    {
      task::MutexLock lock(c->mu);
      c->writing = false;
      c->queued -= total;
    }
    if (!ok) {
      abortConn(c);
      break;
    }
    credit(c, uncredited);
  }
  connDone(c);
}

// Copies what the outside host sends into the stack, as fast as the
// peer's window and the send buffer allow.
void lwipForwarder::connToPeer(const std::shared_ptr<tcpConn>& c) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      abortConn(c);
      break;
    }
    if (n == 0) {
      coreLock core;
      if (c->pcb != nullptr) tcp_shutdown(c->pcb, 0, 1);
      break;
    }
    std::size_t off = 0;
    bool dead = false;
    while (off < static_cast<std::size_t>(n)) {
      std::uint64_t gen;
      {
        task::MutexLock lock(c->mu);
        if (c->gone) dead = true;
        gen = c->sentGen;
      }
      if (dead) break;
      bool progressed = false;
      {
        coreLock core;
        if (c->pcb == nullptr) {
          dead = true;
          break;
        }
        std::size_t unsent = static_cast<u32_t>(c->pcb->snd_lbb - c->pcb->snd_nxt);
        std::size_t room = std::min<std::size_t>(tcp_sndbuf(c->pcb), unsent < kUnsentMax ? kUnsentMax - unsent : 0);
        std::size_t k = std::min<std::size_t>({room, static_cast<std::size_t>(n) - off, 0xffff});
        if (k > 0) {
          err_t e = tcp_write(c->pcb, buf.data() + off, static_cast<u16_t>(k), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            off += k;
            progressed = true;
          } else if (e != ERR_MEM) {
            dead = true;
            break;
          }
        }
        tcp_output(c->pcb);
      }
      if (!progressed) {
        task::UniqueLock lock(c->mu);
        c->cv.Wait(lock, [&]() QM_REQUIRES(c->mu) { return c->sentGen != gen || c->gone; });
      }
    }
    if (dead) break;
  }
  connDone(c);
}

void lwipForwarder::connDone(const std::shared_ptr<tcpConn>& c) {
  if (c->alive.fetch_sub(1) != 1) return;
  {
    coreLock core;
    if (c->pcb != nullptr) {
      tcp_arg(c->pcb, nullptr);
      tcp_recv(c->pcb, nullptr);
      tcp_sent(c->pcb, nullptr);
      tcp_err(c->pcb, nullptr);
      if (tcp_close(c->pcb) != ERR_OK) tcp_abort(c->pcb);
      c->pcb = nullptr;
    }
  }
  ::close(c->fd);
  task::MutexLock lock(mu_);
  conns_.erase(c);
}

void lwipForwarder::udp(std::span<const std::uint8_t> pkt, std::size_t ihl) {
  flowKey k = keyOf(pkt, ihl);
  {
    task::MutexLock lock(mu_);
    if (closed_ || flows_.contains(k)) return;
  }
  fdLease lease = fdLease::Take(fds_, k.src, kFlowFDs);
  if (!lease) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa = sockaddrOf(k.dst, k.dport);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  auto f = std::make_shared<udpFlow>();
  f->lease = std::move(lease);
  f->key = k;
  f->fd = fd;
  f->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  f->tick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  f->clk = &clk_;
  f->idle = k.dport == 53 ? std::chrono::seconds(30) : std::chrono::seconds(120);
  {
    task::MutexLock lock(f->mu);
    f->lastIn = clk_.MonoNow();
  }
  coreLock core;
  task::MutexLock lock(mu_);
  if (closed_ || f->wake < 0 || f->tick < 0) return;
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return;
  ip_set_option(pcb, SOF_REUSEADDR);
  udp_bind_netif(pcb, nif_.get());
  ip_addr_t local = lwipAddr(k.dst), remote = lwipAddr(k.src);
  if (udp_bind(pcb, &local, k.dport) != ERR_OK || udp_connect(pcb, &remote, k.sport) != ERR_OK) {
    udp_remove(pcb);
    return;
  }
  f->pcb = pcb;
  udp_recv(pcb, onUDP, f.get());
  flows_[k] = f;
  // Peer to outside: the datagrams the injecting thread left, sent whole,
  // until the peer has been silent for the flow's idle time.
  group_.Go([this, f](const task::Context&) {
    for (;;) {
      std::vector<std::uint8_t> d;
      {
        task::UniqueLock lock(f->mu);
        bool ready = f->cv.WaitUntil(lock, clk_, f->lastIn + f->idle,
                                     [&]() QM_REQUIRES(f->mu) { return !f->in.empty() || f->ended; });
        if (!ready) {
          if (clk_.MonoNow() < f->lastIn + f->idle) continue;  // sent inline meanwhile
          break;
        }
        if (f->in.empty()) break;
        d = std::move(f->in.front());
        f->in.pop_front();
      }
      if (::send(f->fd, d.data(), d.size(), MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED) break;
    }
    endFlow(f);
  });
  group_.Go([this, f](const task::Context&) {
    toPeer(f);
    endFlow(f);
  });
}

// Outside to peer: each datagram answered, from the outside address, until
// the outside has been silent for the flow's idle time (counted on the
// stack's clock: a timer wakes the task, which ends or looks again later).
void lwipForwarder::toPeer(const std::shared_ptr<udpFlow>& f) {
  std::vector<std::uint8_t> buf(65535);
  auto deadline = clk_.MonoNow() + f->idle;
  auto arm = [&] {
    return clk_.At(deadline, [f] {
      std::uint64_t one = 1;
      (void)!::write(f->tick, &one, sizeof one);
    });
  };
  clock::Timer timer = arm();
  for (;;) {
    pollfd p[3] = {{f->fd, POLLIN, 0}, {f->wake, POLLIN, 0}, {f->tick, POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return;
    if (p[2].revents != 0) {
      std::uint64_t v;
      (void)!::read(f->tick, &v, sizeof v);
      if (clk_.MonoNow() >= deadline) return;
      timer = arm();
      continue;
    }
    ssize_t n = ::recv(f->fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
    if (n < 0) return;
    deadline = clk_.MonoNow() + f->idle;
    pbuf* pb = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(n), PBUF_RAM);
    if (pb == nullptr) continue;
    pbuf_take(pb, buf.data(), static_cast<u16_t>(n));
    coreLock core;
    if (f->pcb != nullptr) {
      ip_addr_t local = lwipAddr(f->key.dst), remote = lwipAddr(f->key.src);
      udp_sendto_if_src(f->pcb, pb, &remote, f->key.sport, nif_.get(), &local);
    }
    pbuf_free(pb);
  }
}

void lwipForwarder::onUDP(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
  auto* f = static_cast<udpFlow*>(arg);
  std::vector<std::uint8_t> v(p->tot_len);
  pbuf_copy_partial(p, v.data(), p->tot_len, 0);
  pbuf_free(p);
  task::MutexLock lock(f->mu);
  if (f->ended || f->in.size() >= kUDPQueue) return;
  f->lastIn = f->clk->MonoNow();
  if (batchUDP != nullptr) {
    batchUDP->emplace_back(f->shared_from_this(), std::move(v));
    return;
  }
  f->in.push_back(std::move(v));
  f->cv.NotifyAll();
}

void lwipForwarder::sendToOutside(const std::shared_ptr<udpFlow>& f, std::vector<std::uint8_t> d) {
  {
    task::MutexLock lock(f->mu);
    if (f->ended) return;
    if (!f->in.empty()) {
      if (f->in.size() < kUDPQueue) f->in.push_back(std::move(d));
      return;
    }
  }
  ssize_t w;
  do {
    w = ::send(f->fd, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  if (w >= 0 || errno == ECONNREFUSED) return;
  // A full socket (or a failure the task reports by ending the flow).
  task::MutexLock lock(f->mu);
  if (f->ended) return;
  f->in.push_back(std::move(d));
  f->cv.NotifyAll();
}

// Ends a flow for both of its tasks; a later datagram of the same pair
// starts a new one.
void lwipForwarder::endFlow(const std::shared_ptr<udpFlow>& f) {
  {
    task::MutexLock lock(f->mu);
    if (f->ended) return;
    f->ended = true;
    f->cv.NotifyAll();
  }
  std::uint64_t one = 1;
  (void)!::write(f->wake, &one, sizeof one);
  coreLock core;
  if (f->pcb != nullptr) {
    udp_remove(f->pcb);
    f->pcb = nullptr;
  }
  task::MutexLock lock(mu_);
  auto it = flows_.find(f->key);
  if (it != flows_.end() && it->second == f) flows_.erase(it);
}

// Answers an echo request with a ping of the destination from this node.
void lwipForwarder::ping(std::span<const std::uint8_t> pkt) {
  std::size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (ihl < 20 || pkt.size() < ihl + 8 || pkt[ihl] != 8 || pkt[ihl + 1] != 0) return;
  std::array<std::uint8_t, 4> src, dst;
  std::copy_n(pkt.begin() + 12, 4, src.begin());
  std::copy_n(pkt.begin() + 16, 4, dst.begin());
  std::uint16_t id = be16(&pkt[ihl + 4]), seq = be16(&pkt[ihl + 6]);
  std::size_t total = std::min<std::size_t>(pkt.size(), be16(&pkt[2]));
  if (total < ihl + 8) return;
  std::vector<std::uint8_t> data(pkt.begin() + static_cast<std::ptrdiff_t>(ihl) + 8,
                                 pkt.begin() + static_cast<std::ptrdiff_t>(total));
  if (pings_.fetch_add(1) + 1 > kMaxPings) {
    pings_.fetch_sub(1);
    return;
  }
  group_.Go([this, src, dst, id, seq, data = std::move(data)](const task::Context&) {
    if (pingOnce(dst, id, seq, data, stopFd_)) output(echoReply(id, seq, data, dst, src));
    pings_.fetch_sub(1);
  });
}

void lwipForwarder::close() {
  std::map<flowKey, dialedConn> dialed;
  std::set<std::shared_ptr<tcpConn>> conns;
  std::map<flowKey, std::shared_ptr<udpFlow>> flows;
  {
    coreLock core;
    task::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    dialed.swap(dialed_);
    conns = conns_;
    flows = flows_;
  }
  wc_.cancel();
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  for (auto& c : conns) {
    {
      task::MutexLock lock(c->mu);
      c->gone = true;
      c->cv.NotifyAll();
    }
    ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& [k, f] : flows) endFlow(f);
  group_.Stop();
  for (auto& [k, e] : dialed) ::close(e.fd);
  {
    coreLock core;
    for (auto& [port, l] : listeners_) tcp_close(l);
    listeners_.clear();
    if (nifAdded_) netif_remove(nif_.get());
    nifAdded_ = false;
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
}

}  // namespace

std::uint16_t internetChecksum(std::span<const std::uint8_t> b) {
  std::uint16_t sum = 0;
  std::size_t off = 0;
  // inet_chksum takes at most 65535 bytes at a time; sums of parts combine
  // only on even boundaries, which 65534 is.
  std::uint32_t acc = 0;
  while (off < b.size()) {
    std::size_t n = std::min<std::size_t>(b.size() - off, 65534);
    acc += static_cast<std::uint16_t>(~lwip_ntohs(inet_chksum(b.data() + off, static_cast<u16_t>(n))));
    off += n;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  sum = static_cast<std::uint16_t>(~acc);
  return sum;
}

std::vector<std::uint8_t> echoReply(std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data,
                                    std::array<std::uint8_t, 4> from, std::array<std::uint8_t, 4> to) {
  std::vector<std::uint8_t> out(28 + data.size());
  std::uint8_t* icmp = out.data() + 20;
  put16(icmp + 4, id);
  put16(icmp + 6, seq);
  std::copy(data.begin(), data.end(), icmp + 8);
  put16(icmp + 2, internetChecksum({icmp, 8 + data.size()}));
  ipHeader(out.data(), out.size(), 1, from, to);
  return out;
}

errors::Expected<std::unique_ptr<forwarder>> newForwarder(forwarder::emitFunc emit) {
  return newForwarderOn(std::move(emit), clock::System());
}

errors::Expected<std::unique_ptr<forwarder>> newForwarderOn(forwarder::emitFunc emit, const clock::Clock& clk) {
  auto f = std::make_unique<lwipForwarder>(std::move(emit), clk);
  if (auto r = f->start(); !r) return std::unexpected(r.error());
  return f;
}

}  // namespace qm::client
