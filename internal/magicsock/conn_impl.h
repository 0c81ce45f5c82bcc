// The transport's state and its internal operations. Only the package and its
// tests include this header.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/disco/disco.h"
#include "internal/logger/logger.h"
#include "internal/magicsock/magicsock.h"
#include "internal/magicsock/sock.h"
#include "internal/magicsock/spray.h"
#include "internal/relay/frame.h"
#include "internal/stun/stun.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/signal.h"
#include "internal/wg/bind.h"

namespace qm::magicsock {

// A reading of the boot-time clock (which runs through sleep), shifted so
// that zero never occurs as a real reading: zero means "never", and "now
// minus never" is always longer than any of the transport's thresholds.
using Mono = std::chrono::nanoseconds;
inline constexpr Mono kNever{0};

// Constants of the transport.
// The longest datagram received whole (a tunnel packet of a jumbo MTU with
// its overhead); a longer one is dropped. Each buffer of the receive queue
// and of its readers has this size.
inline constexpr std::size_t kReadBuffer = 9216;
inline constexpr std::size_t kRecvQueue = 1024;
inline constexpr std::chrono::seconds kQueueWait{1};
// Packets the device takes per receive call and hands over per send: enough
// for two runs of segments the TUN device joins into one 64 KiB packet each.
// Under load every received batch wakes a worker and ends in a write to the
// TUN device, so fewer, fuller batches cost less per byte.
inline constexpr std::size_t kBatchSize = 128;
// Datagrams a socket reader takes per system call.
inline constexpr std::size_t kReadBatch = 64;
inline constexpr std::size_t kMaxEndpoints = 16;
inline constexpr std::size_t kInitLen = 148;
inline constexpr std::chrono::seconds kFresh{8};
inline constexpr std::chrono::milliseconds kRelayCopyAfter{4500};
inline constexpr std::chrono::seconds kInitResendWithin{5};
inline constexpr int kInitResends = 3;
inline constexpr std::chrono::seconds kRelayGoneShown{10};
inline constexpr std::chrono::seconds kRelayLatencyShown{20};
inline constexpr std::chrono::seconds kHeartbeat{1};
inline constexpr std::chrono::seconds kPingForget{5};
inline constexpr std::chrono::seconds kLearnedForget{120};
inline constexpr std::chrono::seconds kBestPingEvery{3};
inline constexpr std::chrono::seconds kRelayPingEvery{10};
inline constexpr std::chrono::seconds kDiscoverEvery{5};
inline constexpr std::chrono::seconds kAltGiveUp{45};
inline constexpr std::chrono::seconds kPunchMin{35};
inline constexpr std::chrono::seconds kPunchMax{60};
inline constexpr std::chrono::seconds kPingBackEvery{1};
inline constexpr int kGuessBelow = 8, kGuessAbove = 64, kGuessCandidates = 2;
inline constexpr std::chrono::seconds kSTUNEvery{20};
inline constexpr std::chrono::seconds kRescanEvery{3};
inline constexpr std::chrono::seconds kSleepGap{12};
inline constexpr std::chrono::seconds kRelayDialTimeout{15};
inline constexpr std::chrono::seconds kRelayKeepAlive{30};
// Bounds against replayed disco messages: addresses a peer may have learned
// or attributed to it, and the shortest time between two answers to punch
// messages.
inline constexpr std::size_t kMaxLearned = 32;
inline constexpr std::size_t kMaxAddrsPerPeer = 32;
inline constexpr std::chrono::seconds kPunchAnswerEvery{5};
// A disco packet seen again within this time (among the last kReplayKeep
// from its sender) is a replay and is dropped.
inline constexpr std::chrono::minutes kReplayWindow{3};
inline constexpr std::size_t kReplayKeep = 512;
// A peer counts as active while a WireGuard packet went to it or came from
// it this recently; only active peers are probed between punches.
inline constexpr std::chrono::seconds kActive{45};
// The soonest STUN round after the previous one when a lost path asks for one.
inline constexpr std::chrono::seconds kSTUNSoonest{3};
// Destinations whose failed writes are remembered at most (for logging once).
inline constexpr std::size_t kMaxWriteFails = 256;

// One packet decided under the lock and sent after it is released. The zero
// destination means: through the relay. A disco message is sealed after the
// lock too: `msg` holds it, with the peer's sealing key, until sendAll
// turns it into `pkt` (and drops it when sealing fails).
struct outPacket {
  std::vector<std::uint8_t> pkt;
  netaddr::AddrPort to;
  Key key;
  // A spray or alternate socket to send from.
  std::shared_ptr<udpSock> via;
  std::optional<disco::Message> msg;
  disco::Shared shared;
};

// Log lines decided under the lock and written after it is released.
class deferredLog {
 public:
  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) {
    lines_.push_back(fmt::format(f, std::forward<A>(args)...));
  }
  void Flush(const logger::Logf& logf) {
    for (const auto& l : lines_) logf.Line(l);
    lines_.clear();
  }

 private:
  std::vector<std::string> lines_;
};

// The nonces of the disco packets lately accepted from one peer, oldest
// first. A vector: empty, it costs nothing (a deque allocates its first
// block at once, some 600 bytes for each of many silent peers).
class replayWindow {
 public:
  // False when the nonce was seen within the window; otherwise notes it.
  bool Accept(const disco::Nonce& n, Mono now);

 private:
  std::vector<std::pair<disco::Nonce, Mono>> seen_;
};

struct pingInfo {
  disco::TxID txid{};
  netaddr::AddrPort to;  // zero: through the relay
  Mono sent{};
};

// The endpoint the WireGuard device sees for a peer: its node key.
class peerEndpoint final : public wg::Endpoint {
 public:
  explicit peerEndpoint(const Key& key, std::weak_ptr<Conn::Impl> conn = {});
  std::string DstToString() const override { return key_.Hex(); }
  std::vector<std::uint8_t> DstToBytes() const override { return {key_.bytes.begin(), key_.bytes.end()}; }
  netaddr::Addr DstIP() const override { return ip_; }
  const Key& key() const { return key_; }
  // A packet to the peer would leave now: it has an address or the relay.
  bool Reachable() const override;

 private:
  Key key_;
  netaddr::Addr ip_;
  std::weak_ptr<Conn::Impl> conn_;
};

struct peer {
  Key key;
  std::shared_ptr<peerEndpoint> ep;
  disco::Public disco;
  disco::Shared shared;
  bool sharedOK = false;
  std::vector<netaddr::AddrPort> candidates;
  std::uint64_t listedIn = 0;  // the last SetPeers that listed it
  std::unordered_map<netaddr::AddrPort, Mono> learned;
  // The pings awaiting their pong: a handful per peer, so a vector, which
  // keeps its room from one round of pings to the next.
  std::vector<pingInfo> pending;
  netaddr::AddrPort best;
  Mono bestAt{};
  Mono bestLatency{};
  Mono relayLatency{};
  Mono relayPongAt{};
  Mono relayGoneAt{};
  Mono lastDiscover{};
  Mono lastBestPing{};
  Mono lastRelayPing{};
  Mono lastPingBack{};
  Mono nextPunch{};
  Mono punchWait{};
  int punches = 0;
  bool wasDirect = false;
  std::shared_ptr<udpSock> alt;
  netaddr::AddrPort altRemote;
  Mono altLostAt{};
  Mono nextSpray{};
  Mono sprayWait{};
  Mono lastSprayAsk{};
  bool sprayWorked = false;
  Mono lastRecv{};
  // When a WireGuard packet last went to the peer.
  Mono lastSend{};
  std::vector<std::uint8_t> lastInit;
  Mono lastInitAt{};
  int initResends = 0;
  // The entries of byAddr that point here, with when each was last
  // confirmed by a disco message; they expire like learned addresses.
  std::unordered_map<netaddr::AddrPort, Mono> addrs;
  Mono lastPunchAnswer{};
  replayWindow replay;
};

struct rxPacket {
  std::vector<std::uint8_t> buf;  // kReadBuffer bytes once a reader has had it
  std::size_t len = 0;            // of the datagram at its start
  wg::EndpointPtr ep;
};

// The queue between the socket readers and the device's receive function: a
// ring whose entries keep their buffers, which are handed through: a reader
// receives datagrams into the buffers of its own entries and swaps them
// into the ring for spent ones, so that in steady state a packet costs one
// copy (into the device's buffer) and no allocation. The consumer is woken
// only when it waits.
class rxQueue {
 public:
  // Waits for room on the given clock.
  explicit rxQueue(const clock::Clock& clk);
  // Queues the packets in order, waiting for room up to kQueueWait in all;
  // what finds no room by then is dropped. Each queued packet's buffer is
  // swapped for a spent one of the ring, for the caller to fill again.
  void Push(std::span<rxPacket> ps);
  // Waits for the first packet, then takes more without waiting, up to as
  // many as there are buffers: each is copied into the next buffer, cut to
  // its length, with its size and endpoint. 0 when the queue closed or the
  // open `gen` ended.
  std::size_t Pop(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                  std::span<wg::EndpointPtr> eps, std::uint64_t gen);
  // Starts a new open and returns its number.
  std::uint64_t NewGeneration();
  // Ends the current open's waiting receive calls.
  void EndGeneration();
  void Close();

 private:
  const clock::Clock& clk_;
  task::Mutex mu_;
  task::CondVar notEmpty_, notFull_;
  std::vector<rxPacket> ring_ QM_GUARDED_BY(mu_);
  std::size_t head_ QM_GUARDED_BY(mu_) = 0;
  std::size_t count_ QM_GUARDED_BY(mu_) = 0;
  int popWaiting_ QM_GUARDED_BY(mu_) = 0;
  int pushWaiting_ QM_GUARDED_BY(mu_) = 0;
  std::uint64_t gen_ QM_GUARDED_BY(mu_) = 0;
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

// The relay connection as the transport uses it.
class relayLink {
 public:
  virtual ~relayLink() = default;
  virtual errors::Expected<void> Send(std::span<const std::uint8_t> pkt, const Key& dst) = 0;
  virtual errors::Expected<relay::Frame> Recv() = 0;
  virtual errors::Expected<void> KeepAlive() = 0;
  virtual errors::Expected<void> RenewTicket(const std::string& ticket) = 0;
  virtual bool UDP() const = 0;
  // Fails the connection at once, without a TLS close handshake.
  virtual void Close() = 0;
};

using relayDialer =
    std::function<errors::Expected<std::shared_ptr<relayLink>>(const task::Context&, const std::string& url,
                                                                const std::string& ticket)>;

// The port mapper as the transport uses it.
class portMapper {
 public:
  virtual ~portMapper() = default;
  virtual Mapping Current() = 0;
  // Asks the mapper to look again; never waits.
  virtual void Refresh() = 0;
  virtual void Close() = 0;
};

// Seams for tests; the defaults are the real thing.
struct Hooks {
  clock::Clock* clock = nullptr;
  // No heartbeat or network task: the test drives them.
  bool noTasks = false;
  // Receives every packet that sendAll would send, in place of sending.
  std::function<void(const outPacket&)> tap;
  // Runs fn after d; the default uses the transport's timer task.
  std::function<void(std::chrono::nanoseconds d, std::function<void()> fn)> afterFunc;
  relayDialer dialRelay;
  std::function<std::vector<netaddr::Prefix>()> localNetworks;
  std::function<std::vector<netaddr::Addr>()> localAddrs6;
  // Sockets a spray opens (0: kSpraySockets); fewer keep tests quick.
  std::size_t spraySockets = 0;
  // Builds the port mapper when a gateway function is given; the real,
  // started one (internal/portmapper) by default.
  std::function<std::shared_ptr<portMapper>(std::uint16_t port, std::function<void()> onChange)> newPortMapper;
};

errors::Expected<std::unique_ptr<Conn>> newConn(Options opts, Hooks hooks);

// The transport. Its locks, in the order in which they may be held
// together (a lock is only taken while holding locks above it):
//   closeMu    makes the shutdown run once;
//   mu         the transport's one lock over its state: peers, addresses,
//              endpoints, STUN, relay settings and connection (the port
//              mapper's own lock comes after it);
//   timerMu    the default timers (afterFunc is called under mu; the
//              clock's own lock is taken under it);
//   the task group's lock (tasks.Go is called under mu to start the
//              readers of spray sockets and the spray tasks);
// and the leaves, never held together with another: writeMu (write
// failures), the receive queue's lock, the bind's lock (which takes the
// receive queue's), parkMu (whose turn it is to read a main socket: taken
// and released around a read, never across it) and a socket's read lock
// (held across one read, by whoever has the turn). Decisions are made under
// mu; what they produce (disco messages to seal and send, WireGuard packets,
// log lines) is carried out after it is released: sealing and opening disco
// packets, socket writes, relay sends, name lookups and logging never run
// under mu.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  Impl(Options o, Hooks h);
  // The port mapper of internal/portmapper for the IPv4 port, started
  // (portmap.cpp).
  std::shared_ptr<portMapper> newRealPortMapper(std::uint16_t mapPort, std::function<void()> onChange);

  // Fixed by New.
  Options opts;
  Hooks hooks;
  logger::Logf logf;
  clock::Clock* clk;
  std::unique_ptr<udpSock> pc;
  std::uint16_t port = 0;
  disco::Public discoPub;
  std::unique_ptr<udpSock> pc6;
  std::uint16_t port6 = 0;

  task::Mutex closeMu;
  bool closeDone QM_GUARDED_BY(closeMu) = false;

  task::Mutex mu QM_ACQUIRED_AFTER(closeMu);
  std::unordered_map<Key, std::unique_ptr<peer>> peers QM_GUARDED_BY(mu);
  std::uint64_t setPeersCalls QM_GUARDED_BY(mu) = 0;
  std::unordered_map<disco::Public, peer*> byDisco QM_GUARDED_BY(mu);
  std::unordered_map<netaddr::AddrPort, peer*> byAddr QM_GUARDED_BY(mu);
  std::vector<netaddr::Prefix> localNets QM_GUARDED_BY(mu);
  std::vector<netaddr::Addr> local6 QM_GUARDED_BY(mu);
  // Written under mu, read without it on the send path.
  std::atomic<bool> v6Off{false};
  std::vector<std::string> stunServers QM_GUARDED_BY(mu);
  std::map<stun::TxID, std::string> stunPending QM_GUARDED_BY(mu);
  std::map<std::string, netaddr::AddrPort> stunSeen QM_GUARDED_BY(mu);
  std::vector<netaddr::AddrPort> endpoints QM_GUARDED_BY(mu);
  task::Signal epChanged;
  std::shared_ptr<portMapper> pm QM_GUARDED_BY(mu);
  std::map<std::string, netaddr::AddrPort> stunAddrs QM_GUARDED_BY(mu);
  // Every open spray or alternate socket, with the peer it is for.
  std::unordered_map<udpSock*, altSock> alts QM_GUARDED_BY(mu);
  // The running spray of the hard side (its fields are guarded by mu too).
  std::shared_ptr<sprayAttempt> spray QM_GUARDED_BY(mu);
  // A spray towards a peer's port ranges is being sent (the easy side).
  bool sprayingOut QM_GUARDED_BY(mu) = false;
  std::string relayURL QM_GUARDED_BY(mu);
  std::string relayTicket QM_GUARDED_BY(mu);
  std::shared_ptr<relayLink> relayConn QM_GUARDED_BY(mu);
  // Our endpoints changed while no relay was connected, so the peers could
  // not be told: they are told when the relay connects.
  bool endpointsUntold QM_GUARDED_BY(mu) = false;
  task::Signal relayWake;
  // Asks the network task for a STUN round now (a path was lost: the
  // outside address may have changed).
  task::Signal stunNow;
  // The last relay failure; its text is made for the status.
  std::optional<errors::Error> relayErr QM_GUARDED_BY(mu);
  rxQueue recv{*clk};
  // Who reads the main sockets: while a bind is open, the device's receive
  // function for each, straight into the device's buffers; otherwise the
  // transport's read loops. Each waits here for its turn and says when it
  // reads; one that wants a socket another reads wakes the socket.
  struct sockTurn {
    bool loop = false;    // the read loop is reading
    bool device = false;  // the device's receive function is reading
  };
  task::Mutex parkMu;
  task::CondVar parkCv;
  std::uint64_t sockGen QM_GUARDED_BY(parkMu) = 0;  // the open bind's receive generation, 0: none
  sockTurn turns[2] QM_GUARDED_BY(parkMu);          // pc, pc6
  sockTurn& turnOf(udpSock* s) QM_REQUIRES(parkMu) { return turns[s == pc.get() ? 0 : 1]; }
  // The device's view of this transport, made on first use.
  std::shared_ptr<wg::Bind> bind QM_GUARDED_BY(mu);
  // Every wait and timer of the transport reads clk (through this context).
  task::WithCancelResult closed = task::WithCancel(task::WithClock(task::Context(), *clk));
  task::Group tasks{closed.ctx};

  // Destinations whose last write failed, with the error logged for them.
  task::Mutex writeMu;
  std::unordered_map<netaddr::AddrPort, std::string> writeFails QM_GUARDED_BY(writeMu);
  std::atomic<bool> anyWriteFails{false};

  // Timers of the default afterFunc, on the clock's timers; once the
  // transport closes none starts, and close waits for those running.
  task::Mutex timerMu QM_ACQUIRED_AFTER(mu);
  task::CondVar timerCv;  // a timer's call ended
  std::map<std::uint64_t, clock::Timer> timers QM_GUARDED_BY(timerMu);
  std::uint64_t nextTimer QM_GUARDED_BY(timerMu) = 0;
  int timerCalls QM_GUARDED_BY(timerMu) = 0;
  bool timersClosed QM_GUARDED_BY(timerMu) = false;

  Mono now() const;
  clock::Time wallOf(Mono t, Mono nowMono) const;
  bool isClosed() const { return closed.ctx.Done(); }

  // Lifecycle and sockets.
  errors::Expected<void> open() QM_EXCLUDES(mu);
  void start();
  void close() QM_EXCLUDES(closeMu, mu);
  void readLoop(udpSock* s) QM_EXCLUDES(mu, parkMu);
  // Hands a bind's main sockets to the device (gen), once the read loops
  // have let go, or back to the read loops (0).
  void setSockGen(std::uint64_t gen) QM_EXCLUDES(parkMu);
  // The device's receive function for a main socket while gen is open.
  errors::Expected<std::size_t> receiveFrom(udpSock* s, std::uint64_t gen,
                                            std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<std::size_t> sizes, std::span<wg::EndpointPtr> eps)
      QM_EXCLUDES(mu, parkMu);
  // Handles the STUN and disco datagrams of a read (their size becomes 0)
  // and gives each WireGuard datagram its sender's endpoint.
  void sortRead(std::span<udpSock::Slot> slots, std::span<wg::EndpointPtr> eps) QM_EXCLUDES(mu);
  void deliver(std::span<const std::uint8_t> pkt, wg::EndpointPtr ep) QM_EXCLUDES(mu);
  void sendBatchToPeer(const Key& key, std::span<const std::span<const std::uint8_t>> pkts) QM_EXCLUDES(mu);
  void writeUDPBatch(std::span<const std::span<const std::uint8_t>> pkts, netaddr::AddrPort to);
  void writeUDP(std::span<const std::uint8_t> pkt, netaddr::AddrPort to);
  // Writes through one socket; a failure is logged once per destination and
  // error, until a write there succeeds again.
  void writeVia(udpSock* s, std::span<const std::span<const std::uint8_t>> pkts, netaddr::AddrPort to)
      QM_EXCLUDES(writeMu);
  // Writes datagrams to destinations of their own through one socket,
  // logging failures as writeVia does.
  void writeEach(udpSock* s, std::span<udpSock::Datagram> ds) QM_EXCLUDES(writeMu);
  // Notes the outcome of a write to `to`; line becomes the log line it
  // calls for, if any.
  void noteWriteLocked(netaddr::AddrPort to, const errors::Expected<wg::BatchWriter::Learned>& r, std::string& line)
      QM_REQUIRES(writeMu);
  // Seals the disco messages among the packets (dropping those that fail)
  // and sends them all.
  void sendAll(std::vector<outPacket>& pkts) QM_EXCLUDES(mu);
  // Seals o's message into o.pkt; false when there is none or it fails.
  bool seal(outPacket& o) const;
  void afterFunc(std::chrono::nanoseconds d, std::function<void()> fn) QM_EXCLUDES(timerMu);
  void runTimer(std::uint64_t id, const std::function<void()>& fn) QM_EXCLUDES(timerMu);
  void closeTimers() QM_EXCLUDES(timerMu);
  errors::Expected<wg::EndpointPtr> parseEndpoint(std::string_view text) QM_EXCLUDES(mu);
  errors::Expected<void> send(std::span<const std::span<const std::uint8_t>> bufs, const wg::EndpointPtr& ep)
      QM_EXCLUDES(mu);

  // Own endpoints, STUN and the network watch.
  bool uses6Locked() const QM_REQUIRES(mu) { return pc6 != nullptr && !v6Off.load(); }
  std::vector<netaddr::Prefix> localNetworks() const;
  std::vector<netaddr::Addr> localAddrs6() const;
  // Recomputes the own endpoints; when they changed, the peers without a
  // fresh path are probed and told at once (the packets go to out, when
  // given).
  void updateEndpointsLocked(std::vector<outPacket>* out = nullptr) QM_REQUIRES(mu);
  void sendSTUN() QM_EXCLUDES(mu);
  void handleSTUN(std::span<const std::uint8_t> pkt) QM_EXCLUDES(mu);
  void netLoop(const task::Context& ctx);
  // One rescan; `tick` is the boot-time reading of the tick and `prev` that
  // of the previous one.
  void rescan(Mono tick, Mono prev) QM_EXCLUDES(mu);
  void setSTUNServers(const std::vector<std::string>& servers) QM_EXCLUDES(mu);
  void setIPv6(bool on) QM_EXCLUDES(mu);

  // Peer table and path choice.
  peer* newPeerLocked(const Key& key) QM_REQUIRES(mu);
  // The shared keys of disco keys new to the table, worked out before the
  // lock is taken (null: the key gives none).
  using sharedKeys = std::unordered_map<disco::Public, std::optional<disco::Shared>>;
  sharedKeys newSharedKeys(const std::vector<PeerConfig>& configs) QM_EXCLUDES(mu);
  void setPeers(const std::vector<PeerConfig>& configs) QM_EXCLUDES(mu);
  void setPeersLocked(const std::vector<PeerConfig>& configs, Mono now, std::vector<outPacket>& out,
                      const sharedKeys* keys = nullptr) QM_REQUIRES(mu);
  void removePeerLocked(peer* p) QM_REQUIRES(mu);
  void sendToPeer(const Key& key, std::span<const std::uint8_t> pkt) QM_EXCLUDES(mu);
  netaddr::AddrPort guessLocked(const peer& p) const QM_REQUIRES(mu);
  // Whether a packet to the peer would leave now (peerEndpoint::Reachable).
  bool reachable(const Key& key) QM_EXCLUDES(mu);
  const std::vector<std::uint8_t>* pendingInitLocked(const peer& p, Mono now) const QM_REQUIRES(mu);
  void resetPathsLocked() QM_REQUIRES(mu);
  std::vector<magicsock::PeerStatus> peerStatus() QM_EXCLUDES(mu);
  static bool freshLocked(const peer& p, Mono now) { return p.best.IsValid() && now - p.bestAt < kFresh; }
  // Attributes the address to the peer; false (and nothing changes) while
  // another peer has a live path through it.
  bool addAddrLocked(peer* p, netaddr::AddrPort ap, Mono now) QM_REQUIRES(mu);
  static bool activeLocked(const peer& p, Mono now) {
    return now - std::max(p.lastSend, p.lastRecv) < kActive;
  }
  void dropAltLocked(peer* p) QM_REQUIRES(mu);

  // Spraying, the hard side.
  natKind natLocked() const QM_REQUIRES(mu);
  // An address that can be a NAT's outside address: public IPv4, outside
  // the mesh range and this machine's own networks.
  bool outsideLocked(netaddr::Addr a) const QM_REQUIRES(mu);
  std::vector<netaddr::AddrPort> sprayTargetsLocked(const peer& p) const QM_REQUIRES(mu);
  bool maySprayLocked(const peer& p, Mono now) const QM_REQUIRES(mu);
  std::vector<outPacket> startSprayLocked(peer* p, Mono now, deferredLog& log) QM_REQUIRES(mu);
  void tellSpray(const std::shared_ptr<sprayAttempt>& a) QM_EXCLUDES(mu);
  // True when the spray's ping task is to start.
  bool handleSprayGoLocked(peer* p, const std::vector<netaddr::AddrPort>& eps) QM_REQUIRES(mu);
  void sprayPings(const std::shared_ptr<sprayAttempt>& a) QM_EXCLUDES(mu);
  void endSpray(const std::shared_ptr<sprayAttempt>& a) QM_EXCLUDES(mu);
  void altLoop(const std::shared_ptr<udpSock>& s) QM_EXCLUDES(mu);
  // One datagram that arrived on a spray or alternate socket.
  void handleAlt(udpSock* s, std::span<const std::uint8_t> pkt, netaddr::AddrPort src) QM_EXCLUDES(mu);
  // Whether a disco packet from the peer that came on spray socket s from
  // src may be handled; adopts s as the peer's alternate socket when it has
  // none.
  bool viaAltLocked(peer* p, udpSock* s, netaddr::AddrPort src, deferredLog& log) QM_REQUIRES(mu);

  // Spraying, the easy side.
  void handleSprayLocked(peer* p, Mono now, const std::vector<disco::PortRange>& ranges, deferredLog& log)
      QM_REQUIRES(mu);
  void sprayOut(const Key& key, const std::vector<netaddr::Addr>& addrs, std::vector<disco::PortRange> ranges)
      QM_EXCLUDES(mu);

  // Heartbeat, hole punching and disco messages.
  void heartbeatLoop(const task::Context& ctx);
  void heartbeat(Mono now) QM_EXCLUDES(mu);
  outPacket startPunchLocked(peer* p, Mono now) QM_REQUIRES(mu);
  // The punch message with this node's endpoints, through the relay.
  outPacket punchMessageLocked(const peer& p) QM_REQUIRES(mu);
  // Something changed that may have opened a path (the peer's endpoints,
  // ours, the relay): probe the peer now and punch again without waiting
  // out the pause. `tell`: send our endpoints even when this side does not
  // start punching.
  void repunchLocked(peer* p, Mono now, bool tell, std::vector<outPacket>& out) QM_REQUIRES(mu);
  void probe(const Key& key, const std::vector<netaddr::AddrPort>& addrs) QM_EXCLUDES(mu);
  std::vector<netaddr::AddrPort> addrsLocked(const peer& p) const QM_REQUIRES(mu);
  std::vector<netaddr::AddrPort> guessesLocked(const peer& p) const QM_REQUIRES(mu);
  outPacket pingLocked(peer* p, netaddr::AddrPort to, Mono now) QM_REQUIRES(mu);
  // A disco message for the peer, to be sealed by sendAll.
  outPacket discoLocked(const peer& p, disco::Message m, netaddr::AddrPort to) const QM_REQUIRES(mu);
  void handleDisco(std::span<const std::uint8_t> pkt, netaddr::AddrPort src, udpSock* via, const Key* relaySender)
      QM_EXCLUDES(mu);

  // The relay.
  void setRelay(const std::string& url, const std::string& ticket) QM_EXCLUDES(mu);
  void relayFailed(const std::shared_ptr<relayLink>& c, const errors::Error& err) QM_EXCLUDES(mu);
  void relayLoop(const task::Context& ctx) QM_EXCLUDES(mu);
  errors::Error readRelay(const std::shared_ptr<relayLink>& c) QM_EXCLUDES(mu);
  // Takes a new connection: false when the transport is closing.
  bool relayConnected(const std::shared_ptr<relayLink>& c, const std::string& url) QM_EXCLUDES(mu);
};

// The default relay dialer.
relayDialer defaultRelayDialer();

}  // namespace qm::magicsock
