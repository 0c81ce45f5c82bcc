// The device's inner records, shared by its source files.
//
// Locks, in the order they may be taken (a later one while holding an
// earlier one, never the other way round):
//   configMu    one configuration change at a time
//   upMu        the transport's state (isUp, ports, fwmark)
//   allowedMu   the allowed-IPs table (shared on the data path)
//   Peer::mu    one peer's handshake, sessions, endpoint and staged packets
//   Keypair::replayMu, identityMu, indexMu, peersMu
//               taken under the above, never holding one another
//   timerMu, hsMu, workMu, limiterMu, Pipeline::mu, Pool's locks
//               leaves: nothing else is taken while they are held, but
//               the clock's own lock under timerMu (setting its timer)
// Every lock is checked by clang's analysis (QM_GUARDED_BY, QM_REQUIRES);
// identityMu, peersMu, allowedMu and indexMu are task::SharedMutex, held
// shared by the readers of the data path. Counters and timer deadlines are
// atomics outside any lock.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/task/mutex.h"
#include "internal/wg/allowedips.h"
#include "internal/wg/device.h"
#include "internal/wg/noise.h"
#include "internal/wg/replay.h"

namespace qm::wg {

using namespace std::chrono_literals;

inline constexpr std::uint64_t RekeyAfterMessages = std::uint64_t(1) << 60;
inline constexpr std::uint64_t RejectAfterMessages = ~std::uint64_t(0) - (std::uint64_t(1) << 13);
inline constexpr auto RekeyAfterTime = 120s;
inline constexpr auto RejectAfterTime = 180s;
inline constexpr auto RekeyAttemptTime = 90s;
inline constexpr auto RekeyTimeout = 5s;
inline constexpr auto KeepaliveTimeout = 10s;
inline constexpr auto HandshakeInitiationRate = 20ms;
inline constexpr int MaxTimerHandshakes = static_cast<int>(RekeyAttemptTime / RekeyTimeout);
// A peer that has never answered, with a persistent keepalive and nothing
// but keepalives waiting for it, retries its handshake once per keepalive
// interval instead of every RekeyTimeout, for as long (RekeyAttemptTime):
// the key exchanges of thousands of silent peers cost a fraction, and one
// that comes up hears from us within its keepalive interval. Peers that
// answered once, and data waiting for any peer, keep the standard retries.
int PacedRetries(std::uint32_t keepaliveSeconds);
// Peers whose persistent keepalive is switched on together (a new map, the
// device coming up) and who need a handshake first start it at a random
// point of a window of this much per peer, at most their keepalive
// interval: thousands of peers do not start their key exchanges, and retry
// them, in step. A peer switched on alone starts at once.
inline constexpr auto FirstKeepaliveSpacing = 5ms;
inline constexpr std::size_t MaxStagedPackets = 128;
inline constexpr std::size_t HandshakeQueueSize = 1024;
inline constexpr std::size_t UnderLoadQueueSize = HandshakeQueueSize / 8;
inline constexpr auto UnderLoadAfterTime = 1s;
inline constexpr std::size_t PaddingMultiple = 16;
// Packets read from the TUN device per batch: about one large packet's
// segments. The reader is the one stage a single stream cannot spread over
// threads; a batch goes to the workers as soon as it is full, so that they
// seal while it reads on.
inline constexpr std::size_t OutboundBatch = 64;
inline constexpr std::size_t InboundSlotSize = 4096;
// Sealing or opening a packet costs about as much for its set-up as for
// 2 KiB of its bytes. A batch whose crypto costs no more than that of
// InlineCryptoBatch full-sized packets is sealed or opened on the thread
// that read it: a batch of small packets (acknowledgments) may hold more.
inline constexpr std::size_t CryptoSetupBytes = 2048;
inline constexpr std::size_t InlineCryptoBatch = 8;

struct Peer;

// Names the calling thread for profiles and debuggers (at most 15 bytes);
// a pool thread takes the name of the loop it runs now.
void NameThread(const char* name);

// Peers by public key: the bytes hashed as they are, no copy.
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

struct Keypair {
  Key send{};
  Key recv{};
  // Taken for every packet sent, on a line of its own: the keys beside it
  // are read for every packet by the crypto workers.
  alignas(64) std::atomic<std::uint64_t> sendNonce{0};
  task::Mutex replayMu;
  ReplayFilter replay QM_GUARDED_BY(replayMu);
  MonoTime created{};
  bool initiator = false;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  std::shared_ptr<Peer> peer;  // cleared when the peer goes, breaking the cycle
  std::atomic<bool> lastMinuteHandshake{false};
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};
using KeypairPtr = std::shared_ptr<Keypair>;

enum TimerKind { TimerRetransmit, TimerSendKeepalive, TimerNewHandshake, TimerZeroKeys, TimerPersistentKeepalive, TimerCount };

struct Peer {
  Key pub{};
  task::Mutex mu;
  Handshake hs QM_GUARDED_BY(mu);
  // Our own initiation, kept when the peer's initiation crossed it: the
  // peer may still answer it, and that answer completes a session at once
  // instead of leaving both sides waiting for the other's first packet.
  Handshake crossed QM_GUARDED_BY(mu);
  Key psk QM_GUARDED_BY(mu){};
  // The exchange of the device's private key with the peer's public key,
  // the same for every initiation: worked out at the first one (a new map
  // of many peers does not pay for all of them at once) and kept until the
  // private key changes. Valid when staticKnown and made under the
  // device's identity generation staticGen; staticOk is false for a key no
  // exchange works with (a low-order point).
  Key staticStatic QM_GUARDED_BY(mu){};
  bool staticKnown QM_GUARDED_BY(mu) = false;
  bool staticOk QM_GUARDED_BY(mu) = false;
  std::uint64_t staticGen QM_GUARDED_BY(mu) = 0;
  // The peer's public key parsed for its initiations' exchanges, made with
  // the first one.
  std::shared_ptr<const X25519Public> pubKey QM_GUARDED_BY(mu);
  Timestamp lastTimestamp QM_GUARDED_BY(mu){};
  MonoTime lastInitiationConsumed QM_GUARDED_BY(mu){};
  bool consumedInitiation QM_GUARDED_BY(mu) = false;
  MonoTime lastSentHandshake QM_GUARDED_BY(mu){};
  bool sentHandshake QM_GUARDED_BY(mu) = false;
  int handshakeAttempts QM_GUARDED_BY(mu) = 0;
  // A session was ever made with the peer (it answered, or it initiated).
  bool answered QM_GUARDED_BY(mu) = false;
  // The handshake in flight retries at the keepalive interval (PacedRetries).
  bool pacedRetry QM_GUARDED_BY(mu) = false;
  // The handshake attempts gave up without an answer: the persistent
  // keepalive starts no handshake until something shows the peer may be
  // back (data for it, a new endpoint, any authenticated packet from it).
  bool resting QM_GUARDED_BY(mu) = false;
  KeypairPtr current QM_GUARDED_BY(mu), previous QM_GUARDED_BY(mu), next QM_GUARDED_BY(mu);
  EndpointPtr endpoint QM_GUARDED_BY(mu);
  std::deque<std::vector<std::uint8_t>> staged QM_GUARDED_BY(mu);
  CookieGenerator cookie;

  std::atomic<std::uint32_t> keepaliveInterval{0};
  std::atomic<std::uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<std::int64_t> lastHandshakeNanos{0};
  std::atomic<bool> removed{false};
  std::atomic<bool> needAnotherKeepalive{false};
  std::weak_ptr<Peer> self;
  // Timer deadlines in nanoseconds of the monotonic clock; 0 when not armed.
  std::atomic<std::int64_t> timers[TimerCount] = {};
  // The time of the one live entry of each timer in the device's timer
  // heap; 0 when it has none. Changed under timerMu; read without it to
  // skip the lock when a deadline only moves later.
  std::atomic<std::int64_t> queuedAt[TimerCount] = {};

  ~Peer() {
    Wipe(psk);
    Wipe(staticStatic);
    hs.Clear();
    crossed.Clear();
  }
};
using PeerPtr = std::shared_ptr<Peer>;

// One packet of a batch on its way through the pipeline.
struct Elem {
  std::uint8_t* buf = nullptr;  // slot start: transport header, then payload
  std::size_t len = 0;          // outbound: plaintext length; inbound: datagram length
  Keypair* kp = nullptr;        // kept alive by the batch's keep
  std::uint64_t counter = 0;
  EndpointPtr ep;
  bool ok = false;
};

struct Batch {
  std::vector<std::uint8_t> storage;
  std::vector<std::span<std::uint8_t>> slots;
  std::vector<std::size_t> sizes;
  std::vector<EndpointPtr> eps;
  std::vector<Elem> elems;
  // The sessions of the elements, each once in a row: a reference taken per
  // batch, not per packet (the count's line would move between the cores
  // for every packet).
  std::vector<KeypairPtr> keep;
  bool done = false;

  // The element's session is kept until the batch is free again.
  void Add(Elem e, const KeypairPtr& kp) {
    if (keep.empty() || keep.back() != kp) keep.push_back(kp);
    e.kp = kp.get();
    elems.push_back(std::move(e));
  }
  // Lets go of the elements and their sessions.
  void ClearElems() {
    elems.clear();
    keep.clear();
  }
};

// Which way a batch goes through the crypto.
enum class Direction {
  kOutbound,  // read from the TUN device: sealed, then sent to peers
  kInbound,   // received from peers: opened, then written to the TUN device
};

// What the read that filled a batch left waiting.
enum class Backlog {
  kDrained,  // nothing: the reading thread would only sleep until more comes
  kMore,     // more packets: the reader goes on reading while a worker seals or opens
};

// Batches in submission order until they are sent (outbound) or written to
// the TUN device (inbound); the thread that finishes the crypto of the
// oldest ones passes them on.
class Pipeline {
 public:
  task::Mutex mu;
  std::deque<Batch*> order QM_GUARDED_BY(mu);
  bool draining QM_GUARDED_BY(mu) = false;  // a thread is passing batches on
  std::vector<Batch*> free QM_GUARDED_BY(mu);
  task::CondVar freeCv;
  bool closed QM_GUARDED_BY(mu) = false;
};

// An entry of the timer heap: a wake-up for one peer's timer at `when`.
// The peer's deadline decides what happens then: none (disarmed), later
// (queued again for then) or due (fired). An entry whose time is no longer
// the timer's queuedAt was replaced by an earlier one and is dropped.
struct TimerEntry {
  std::int64_t when = 0;
  std::weak_ptr<Peer> peer;
  TimerKind kind = TimerRetransmit;
  bool operator>(const TimerEntry& o) const { return when > o.when; }
};

struct IndexEntry {
  PeerPtr peer;
  KeypairPtr kp;  // none for a handshake in progress
};

struct HandshakeItem {
  std::array<std::uint8_t, InitiationSize> data{};
  std::size_t len = 0;
  EndpointPtr from;
};

struct Device::Impl {
  Impl(std::shared_ptr<tun::Device> t, std::shared_ptr<Bind> b, Logger l, Options o);

  // time
  MonoTime now() { return clk->MonoNow(); }
  std::int64_t wallNanos() { return clk->Now().UnixNano(); }
  std::int64_t nanos(MonoTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

  std::shared_ptr<tun::Device> tun;
  std::shared_ptr<Bind> bind;
  Logger log;
  Options opts;
  std::shared_ptr<Pool> pool;
  const clock::Clock* clk;
  std::chrono::nanoseconds rekeyAfterTime;
  std::int64_t timerSlack = 0;  // nanoseconds; 0: exact

  // identity and peers
  task::SharedMutex identityMu;
  Identity identity QM_GUARDED_BY(identityMu);
  // Counts private key changes: a peer's static-static exchange made under
  // another generation is stale.
  std::uint64_t identityGen QM_GUARDED_BY(identityMu) = 0;
  CookieChecker cookieChecker;  // locks itself
  task::Mutex configMu;  // one configuration change at a time
  task::SharedMutex peersMu;
  std::vector<PeerPtr> peerList QM_GUARDED_BY(peersMu);
  std::unordered_map<Key, PeerPtr, KeyHash> peersByKey QM_GUARDED_BY(peersMu);
  task::SharedMutex allowedMu QM_ACQUIRED_AFTER(configMu);
  AllowedIPs<Peer*> allowed QM_GUARDED_BY(allowedMu);
  task::SharedMutex indexMu;
  std::unordered_map<std::uint32_t, IndexEntry> indices QM_GUARDED_BY(indexMu);

  // transport state
  task::Mutex upMu QM_ACQUIRED_AFTER(configMu);
  bool isUp QM_GUARDED_BY(upMu) = false;
  std::atomic<bool> closed{false};
  std::uint16_t listenPort QM_GUARDED_BY(upMu) = 0;
  std::uint16_t actualPort QM_GUARDED_BY(upMu) = 0;
  std::uint32_t fwmark QM_GUARDED_BY(upMu) = 0;
  Pool::Tasks receivers;  // the transport's receive loops of this open

  // data path
  std::size_t slotSize = 0;    // outbound: header, packet up to the MTU, padding, tag
  std::size_t inSlotSize = 0;  // inbound datagrams
  std::size_t mtu = 1420;
  std::vector<std::unique_ptr<Batch>> batches;
  Pipeline out, in;
  task::Mutex workMu;
  task::CondVar workCv;
  std::deque<std::pair<Batch*, Direction>> work QM_GUARDED_BY(workMu);
  bool stopping QM_GUARDED_BY(workMu) = false;
  // Workers, and those of them asleep waiting for work: a busy worker takes
  // the next batch when it is done, so a batch wakes a sleeping worker only
  // when the queue holds more than the busy ones will take.
  std::size_t workers = 0;
  std::size_t sleepingWorkers QM_GUARDED_BY(workMu) = 0;
  Pool::Tasks loops;  // workers, TUN reader, handshakes

  // handshakes
  task::Mutex hsMu;
  task::CondVar hsCv;
  std::deque<HandshakeItem> hsQueue QM_GUARDED_BY(hsMu);
  std::atomic<std::int64_t> underLoadUntil{0};
  task::Mutex limiterMu;
  struct Bucket {
    double tokens;
    MonoTime last;
  };
  std::unordered_map<netaddr::Addr, Bucket> limiter QM_GUARDED_BY(limiterMu);
  MonoTime limiterSwept QM_GUARDED_BY(limiterMu){};

  // timers: a heap of wake-ups, so that no pass looks at every peer, and
  // one timer of the clock at (or before) the earliest of them
  task::Mutex timerMu;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timerHeap QM_GUARDED_BY(timerMu);
  clock::Timer clockTimer QM_GUARDED_BY(timerMu);
  std::int64_t wakeAt QM_GUARDED_BY(timerMu) = 0;  // 0: none pending
  std::uint64_t wakeGen QM_GUARDED_BY(timerMu) = 0;
  bool timersStopped QM_GUARDED_BY(timerMu) = false;
  // What the clock's timer reaches the device through: a timer that has
  // begun when the device stops may still run, and finds it gone.
  struct timerGate {
    task::Mutex mu;
    task::CondVar cv;  // a pass ended
    Impl* dev QM_GUARDED_BY(mu) = nullptr;
    int passes QM_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<timerGate> gate = std::make_shared<timerGate>();

  // setup and teardown
  void start();
  void stop();
  errors::Expected<void> upLocked() QM_REQUIRES(upMu);
  void downLocked() QM_REQUIRES(upMu);

  // configuration
  errors::Expected<void> ipcSet(std::string_view text);
  errors::Expected<void> ipcSetLines(std::string_view text, std::vector<PeerPtr>& switchedOn) QM_REQUIRES(configMu);
  std::string ipcGet();
  void setPrivateKey(const Key& priv);
  PeerPtr newPeer(const Key& pub);
  void removePeer(const PeerPtr& p);
  PeerPtr lookupPeer(const Key& pub);

  // indices and sessions
  std::uint32_t newIndex(const PeerPtr& p, const KeypairPtr& kp);
  void dropIndex(std::uint32_t idx);
  void dropKeypair(KeypairPtr& kp);
  void clearSessionsLocked(Peer& p) QM_REQUIRES(p.mu);
  KeypairPtr installSessionLocked(const PeerPtr& p, const SessionKeys& s) QM_REQUIRES(p->mu);

  // handshakes
  void sendInitiation(const PeerPtr& p, bool retry);
  void handshakeLoop();
  void handleHandshake(HandshakeItem& item, bool underLoad);
  bool isUnderLoad();
  bool allow(netaddr::Addr ip);

  // sending outside the pipeline
  void sendStagedOrKeepalive(const PeerPtr& p, bool keepalive);
  // A persistent keepalive that was just switched on (or a device that came
  // up): at once over a session, else from the timers.
  void keepaliveSoon(const PeerPtr& p);
  // The same for peers switched on together: those that need a handshake
  // are spread over a window (FirstKeepaliveSpacing).
  void keepaliveSoon(std::span<const PeerPtr> ps);
  // The same, when the device is up (coming up sends it otherwise).
  void keepaliveSoonIfUp(const PeerPtr& p);
  void keepaliveSoonIfUp(std::span<const PeerPtr> ps);
  // Ends a peer's rest: its persistent keepalive, if it has one, goes soon.
  void wake(const PeerPtr& p);
  void stageLocked(Peer& p, std::span<const std::uint8_t> packet) QM_REQUIRES(p.mu);

  // pipeline
  void tunReader();
  void receiver(ReceiveFunc fn);
  void worker();
  // Seals or opens the batch here or hands it to a worker.
  void submit(Pipeline& pl, Batch* b, Direction dir, Backlog backlog);
  // The batch's crypto costs no more than InlineCryptoBatch full packets'.
  bool cheapCrypto(const Batch& b) const;
  void crypt(Pipeline& pl, Batch* b, Direction dir);
  void sendBatch(Batch& b);
  Batch* takeFree(Pipeline& pl);
  void putFree(Pipeline& pl, Batch* b);
  void classify(Batch& b, std::size_t n, std::vector<HandshakeItem>* sync);
  void seal(Batch& b);
  void open(Batch& b);
  void finishInbound(Batch& b);

  // timers
  // The clock's timer came (gen names it): runs the due timers, then sets
  // the clock's timer for the next one.
  void onWake(std::uint64_t gen) QM_EXCLUDES(timerMu);
  // Sets the clock's timer for the first multiple of the slack at or after
  // when, unless one is set as early.
  void wakeAtLocked(std::int64_t when) QM_REQUIRES(timerMu);
  void stopTimers() QM_EXCLUDES(timerMu);
  void arm(Peer& p, TimerKind k, MonoTime when);
  void armIfIdle(Peer& p, TimerKind k, MonoTime when);
  void disarm(Peer& p, TimerKind k) { p.timers[k].store(0, std::memory_order_relaxed); }
  bool pending(Peer& p, TimerKind k) { return p.timers[k].load(std::memory_order_relaxed) != 0; }
  void fire(const PeerPtr& p, TimerKind k);
  void runDueTimers() QM_EXCLUDES(timerMu);
  // Takes the entries due at t off the heap and gives the timers to fire,
  // queueing again those whose deadline moved later.
  std::vector<std::pair<PeerPtr, TimerKind>> takeDueLocked(std::int64_t t) QM_REQUIRES(timerMu);
  std::chrono::milliseconds jitter();
  // The injected random source's next number, else the thread's generator's.
  std::uint64_t random();

  void onAuthenticatedSent(Peer& p) { disarm(p, TimerSendKeepalive); }
  void onAuthenticatedReceived(Peer& p) { disarm(p, TimerNewHandshake); }
  void onTraversal(Peer& p);
  void onDataSent(Peer& p);
  void onDataReceived(Peer& p);
  void onHandshakeComplete(Peer& p);
  void onSessionDerived(Peer& p) { arm(p, TimerZeroKeys, now() + RejectAfterTime * 3); }
};


}  // namespace qm::wg
