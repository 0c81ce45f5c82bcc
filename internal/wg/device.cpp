#include <algorithm>
#include <random>
#include <thread>

#include "internal/wg/device_impl.h"

namespace qm::wg {
namespace {

// A session index whose bytes, where a peer's packet carries it, would read
// as the STUN magic cookie 0x2112A442 would make that packet look like STUN.
bool stunLike(std::uint32_t idx) {
  std::uint8_t b[4];
  StoreLE32(b, idx);
  return b[0] == 0x21 && b[1] == 0x12 && b[2] == 0xA4 && b[3] == 0x42;
}

}  // namespace

Device::Impl::Impl(std::shared_ptr<tun::Device> t, std::shared_ptr<Bind> b, Logger l, Options o)
    : tun(std::move(t)), bind(std::move(b)), log(std::move(l)), opts(std::move(o)) {
  pool = opts.pool ? opts.pool : SharedPool();
  clk = opts.clk != nullptr ? opts.clk : &clock::System();
  task::MutexLock lock(gate->mu);
  gate->dev = this;
  rekeyAfterTime = opts.rekeyAfterTime.count() > 0 ? opts.rekeyAfterTime : std::chrono::nanoseconds(RekeyAfterTime);
  auto slack = opts.timerSlack.value_or(clk == &clock::System() ? DefaultTimerSlack : std::chrono::nanoseconds(0));
  timerSlack = std::max<std::int64_t>(slack.count(), 0);
}

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger log, Options opts)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(log), std::move(opts))) {
  impl_->start();
}

Device::~Device() { Close(); }

void Device::Impl::start() {
  if (auto m = tun->MTU(); m && *m >= 576 && *m <= 65535) mtu = static_cast<std::size_t>(*m);
  slotSize = (TransportHeaderSize + mtu + PaddingMultiple + TagSize + 63) / 64 * 64;
  // Peers may use a larger MTU than ours: received datagrams get room for
  // packets of the usual Ethernet size and more.
  inSlotSize = std::max<std::size_t>(slotSize, InboundSlotSize);
  std::size_t nworkers = opts.workers;
  if (nworkers == 0) nworkers = std::max(1u, std::thread::hardware_concurrency());
  std::size_t inBatch = std::max<std::size_t>(1, bind->BatchSize());
  std::size_t outBatch = std::clamp<std::size_t>(tun->BatchSize(), 1, OutboundBatch);
  auto takeBatches = [&](Pipeline& pl, std::size_t count, std::size_t per, std::size_t size) {
    for (std::size_t i = 0; i < count; i++) {
      auto b = pool->TakeBatch(per, size);
      task::MutexLock lock(pl.mu);
      pl.free.push_back(b.get());
      batches.push_back(std::move(b));
    }
  };
  takeBatches(out, 2 * nworkers + 4, outBatch, slotSize);
  // About one received batch per worker is in flight under load: twice that
  // and some leave the reader room while the workers are behind.
  takeBatches(in, 2 * nworkers + 8, inBatch, inSlotSize);

  workers = nworkers;
  for (std::size_t i = 0; i < nworkers; i++) pool->Go(loops, [this] { worker(); });
  pool->Go(loops, [this] { tunReader(); });
  pool->Go(loops, [this] { handshakeLoop(); });
}

void Device::Impl::stop() {
  {
    task::MutexLock lock(upMu);
    if (closed) return;
    closed = true;
    downLocked();
  }
  (void)tun->Close();
  for (Pipeline* pl : {&out, &in}) {
    task::MutexLock lock(pl->mu);
    pl->closed = true;
    pl->freeCv.NotifyAll();
  }
  {
    task::MutexLock lock(workMu);
    stopping = true;
    workCv.NotifyAll();
  }
  {
    task::MutexLock lock(hsMu);
    hsCv.NotifyAll();
  }
  stopTimers();
  loops.Wait();
  // The next device takes the batches over.
  for (Pipeline* pl : {&out, &in}) {
    task::MutexLock lock(pl->mu);
    pl->free.clear();
    pl->order.clear();
  }
  {
    task::MutexLock lock(workMu);
    work.clear();
  }
  for (auto& b : batches) pool->PutBatch(std::move(b));
  batches.clear();
  std::vector<PeerPtr> all;
  {
    task::ReaderLock lock(peersMu);
    all = peerList;
  }
  for (auto& p : all) removePeer(p);
}

void Device::Close() { impl_->stop(); }

errors::Expected<void> Device::Up() {
  task::MutexLock lock(impl_->upMu);
  if (impl_->closed) return errors::Fail("device closed");
  if (impl_->isUp) return {};
  return impl_->upLocked();
}

errors::Expected<void> Device::Down() {
  task::MutexLock lock(impl_->upMu);
  impl_->downLocked();
  return {};
}

errors::Expected<void> Device::Impl::upLocked() {
  auto opened = bind->Open(listenPort);
  if (!opened) return std::unexpected(errors::Wrap(opened.error(), "open transport"));
  if (fwmark != 0) (void)bind->SetMark(fwmark);
  actualPort = opened->port;
  isUp = true;
  for (auto& fn : opened->receivers) pool->Go(receivers, [this, fn] { receiver(fn); });
  // Peers with a persistent keepalive announce themselves soon.
  std::vector<PeerPtr> all;
  {
    task::ReaderLock lock(peersMu);
    all = peerList;
  }
  std::erase_if(all, [](const PeerPtr& p) { return p->keepaliveInterval.load() == 0; });
  keepaliveSoon(all);
  return {};
}

void Device::Impl::keepaliveSoon(const PeerPtr& p) { keepaliveSoon(std::span<const PeerPtr>(&p, 1)); }

void Device::Impl::keepaliveSoon(std::span<const PeerPtr> ps) {
  auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(FirstKeepaliveSpacing) *
                static_cast<std::int64_t>(ps.empty() ? 0 : ps.size() - 1);
  MonoTime t = now();
  for (const PeerPtr& p : ps) {
    if (p->removed) continue;
    bool session;
    {
      task::MutexLock lock(p->mu);
      session = p->current && t - p->current->created < RejectAfterTime;
    }
    // A keepalive over a session is cheap and goes at once; one that needs a
    // handshake first is left to the timers, so that configuring many peers
    // does not wait for their key exchanges, and spread over the window.
    if (session) {
      sendStagedOrKeepalive(p, true);
      continue;
    }
    auto w = std::min<std::chrono::nanoseconds>(window, std::chrono::seconds(p->keepaliveInterval.load()));
    std::chrono::nanoseconds delay{0};
    if (w.count() > 0) delay = std::chrono::nanoseconds(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(w.count())));
    arm(*p, TimerPersistentKeepalive, t + delay);
  }
}

void Device::Impl::keepaliveSoonIfUp(const PeerPtr& p) { keepaliveSoonIfUp(std::span<const PeerPtr>(&p, 1)); }

void Device::Impl::keepaliveSoonIfUp(std::span<const PeerPtr> ps) {
  bool up;
  {
    task::MutexLock lock(upMu);
    up = isUp;
  }
  if (up) keepaliveSoon(ps);
}

void Device::Impl::wake(const PeerPtr& p) {
  {
    task::MutexLock lock(p->mu);
    if (!p->resting) return;
    p->resting = false;
  }
  if (p->keepaliveInterval.load() > 0) keepaliveSoonIfUp(p);
}

void Device::Impl::downLocked() {
  if (!isUp) return;
  isUp = false;
  (void)bind->Close();
  receivers.Wait();
}

// ---- identity and peers ----

void Device::Impl::setPrivateKey(const Key& priv) {
  {
    task::ReaderLock lock(identityMu);
    if (identity.set && Equal(identity.priv, priv)) return;
  }
  // Parsed once here: every exchange with the key afterwards is one scalar
  // multiplication. The peers' static-static exchanges made with the old
  // key go; each peer works its own out again at its next initiation.
  auto key = IsZero(priv) ? nullptr : std::make_shared<const X25519Key>(priv);
  Key pub = key ? key->Public() : Key{};
  {
    task::WriterLock lock(identityMu);
    if (identity.set && Equal(identity.priv, priv)) return;
    identity.priv = priv;
    identity.pub = pub;
    identity.set = key != nullptr;
    identity.key = key;
    identityGen++;
  }
  cookieChecker.Init(pub);
  std::vector<PeerPtr> all;
  {
    task::ReaderLock lock(peersMu);
    all = peerList;
  }
  for (auto& p : all) {
    if (Equal(p->pub, pub)) {
      removePeer(p);
      continue;
    }
    task::MutexLock lock(p->mu);
    Wipe(p->staticStatic);
    p->staticKnown = false;
    p->staticOk = false;
    clearSessionsLocked(*p);
  }
}

PeerPtr Device::Impl::lookupPeer(const Key& pub) {
  task::ReaderLock lock(peersMu);
  auto it = peersByKey.find(pub);
  return it == peersByKey.end() ? nullptr : it->second;
}

PeerPtr Device::Impl::newPeer(const Key& pub) {
  auto p = std::make_shared<Peer>();
  p->pub = pub;
  p->self = p;
  p->cookie.Init(pub);
  task::WriterLock lock(peersMu);
  peerList.push_back(p);
  peersByKey[pub] = p;
  return p;
}

void Device::Impl::removePeer(const PeerPtr& p) {
  {
    task::WriterLock lock(peersMu);
    std::erase(peerList, p);
    peersByKey.erase(p->pub);
  }
  {
    task::WriterLock lock(allowedMu);
    allowed.RemoveByValue(p.get());
  }
  p->removed = true;
  for (auto& t : p->timers) t.store(0);
  task::MutexLock lock(p->mu);
  clearSessionsLocked(*p);
  p->staged.clear();
  p->endpoint.reset();
}

// ---- indices and sessions ----

namespace {

// A random session index. The secure source is read for many at a time:
// each read of it costs a system call (the generator checks for a fork),
// and every handshake takes an index.
std::uint32_t randomIndex() {
  struct Buffer {
    std::array<std::uint32_t, 64> idx{};
    std::size_t used = 64;
  };
  thread_local Buffer b;
  if (b.used == b.idx.size()) {
    RandomBytes({reinterpret_cast<std::uint8_t*>(b.idx.data()), sizeof b.idx});
    b.used = 0;
  }
  return b.idx[b.used++];
}

}  // namespace

std::uint32_t Device::Impl::newIndex(const PeerPtr& p, const KeypairPtr& kp) {
  task::WriterLock lock(indexMu);
  for (;;) {
    std::uint32_t idx = randomIndex();
    if (idx == 0 || stunLike(idx) || indices.contains(idx)) continue;
    indices[idx] = IndexEntry{p, kp};
    return idx;
  }
}

void Device::Impl::dropIndex(std::uint32_t idx) {
  if (idx == 0) return;
  task::WriterLock lock(indexMu);
  indices.erase(idx);
}

void Device::Impl::dropKeypair(KeypairPtr& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

void Device::Impl::clearSessionsLocked(Peer& p) {
  dropKeypair(p.previous);
  dropKeypair(p.current);
  dropKeypair(p.next);
  dropIndex(p.hs.localIndex);
  p.hs.Clear();
  dropIndex(p.crossed.localIndex);
  p.crossed.Clear();
}

KeypairPtr Device::Impl::installSessionLocked(const PeerPtr& p, const SessionKeys& s) {
  auto kp = std::make_shared<Keypair>();
  kp->send = s.send;
  kp->recv = s.recv;
  kp->created = now();
  kp->initiator = s.initiator;
  kp->localIndex = s.localIndex;
  kp->remoteIndex = s.remoteIndex;
  kp->peer = p;
  p->resting = false;
  p->answered = true;
  p->pacedRetry = false;
  {
    task::WriterLock lock(indexMu);
    indices[s.localIndex] = IndexEntry{p, kp};
  }
  if (s.initiator) {
    dropKeypair(p->previous);
    if (p->next) {
      p->previous = std::move(p->next);
      dropKeypair(p->current);
    } else {
      p->previous = std::move(p->current);
    }
    p->current = kp;
  } else {
    dropKeypair(p->next);
    p->next = kp;
  }
  return kp;
}

void Device::SetPrivateKey(const wgkey::PrivateKey& key) {
  task::MutexLock config(impl_->configMu);
  impl_->setPrivateKey(key.Bytes());
}

std::optional<PeerStats> Device::Stats(const wgkey::NodeKey& publicKey) {
  std::optional<PeerStats> out;
  Stats(std::span(&publicKey, 1), std::span(&out, 1));
  return out;
}

void Device::Stats(std::span<const wgkey::NodeKey> keys, std::span<std::optional<PeerStats>> out) {
  task::ReaderLock lock(impl_->peersMu);
  for (std::size_t i = 0; i < keys.size() && i < out.size(); ++i) {
    auto it = impl_->peersByKey.find(keys[i].bytes);
    if (it == impl_->peersByKey.end()) {
      out[i].reset();
      continue;
    }
    const Peer& p = *it->second;
    out[i] = PeerStats{p.rxBytes.load(std::memory_order_relaxed), p.txBytes.load(std::memory_order_relaxed),
                       p.lastHandshakeNanos.load(std::memory_order_relaxed)};
  }
}

void Device::Wake(const wgkey::NodeKey& publicKey) {
  if (PeerPtr p = impl_->lookupPeer(publicKey.bytes)) impl_->wake(p);
}

std::uint32_t Device::LocalIndexForTest(std::string_view publicKeyHex) {
  auto k = KeyFromHex(publicKeyHex);
  if (!k) return 0;
  auto p = impl_->lookupPeer(*k);
  if (!p) return 0;
  task::MutexLock lock(p->mu);
  if (p->next) return p->next->localIndex;
  if (p->current) return p->current->localIndex;
  return 0;
}

// ---- handshakes ----

void Device::Impl::sendInitiation(const PeerPtr& p, bool retry) {
  std::array<std::uint8_t, InitiationSize> msg;
  EndpointPtr ep;
  {
    task::MutexLock lock(p->mu);
    ep = p->endpoint;
  }
  // A peer the transport has no way to (no address, no relay) gets no
  // handshake: it would cost the key exchange and go nowhere. One with a
  // persistent keepalive looks again after its interval; data for it tries
  // again when it comes.
  if (!ep) return;
  if (!ep->Reachable()) {
    std::uint32_t ka = p->keepaliveInterval.load(std::memory_order_relaxed);
    if (ka > 0) armIfIdle(*p, TimerPersistentKeepalive, now() + std::chrono::seconds(ka));
    return;
  }
  Key staticStatic;
  std::shared_ptr<const X25519Public> pubKey;
  bool haveStatic = false;
  std::uint64_t staticGen = 0;
  std::uint32_t ka = p->keepaliveInterval.load(std::memory_order_relaxed);
  bool paced = false;
  std::optional<MonoTime> sooner;
  {
    task::MutexLock lock(p->mu);
    if (p->removed) return;
    if (!retry) p->handshakeAttempts = 0;
    bool data = std::ranges::any_of(p->staged, [](const auto& pkt) { return !pkt.empty(); });
    MonoTime t = now();
    if (p->sentHandshake && t - p->lastSentHandshake < RekeyTimeout) {
      // Data for a peer whose handshake retries at the keepalive interval:
      // the next attempt comes as soon as a standard retry would.
      if (!data || !p->pacedRetry) return;
      p->pacedRetry = false;
      sooner = p->lastSentHandshake + RekeyTimeout;
    } else {
      if (!p->endpoint || (p->staticKnown && !p->staticOk)) return;
      // Taken now: no other thread starts one while this one is made.
      p->lastSentHandshake = t;
      p->sentHandshake = true;
      haveStatic = p->staticKnown;
      staticGen = p->staticGen;
      pubKey = p->pubKey;
      if (haveStatic) staticStatic = p->staticStatic;
      p->pacedRetry = paced = !p->answered && ka > 0 && !data;
    }
  }
  if (sooner) {
    arm(*p, TimerRetransmit, *sooner + jitter());
    return;
  }
  // The initiation's key exchanges run outside the peer's lock: the data
  // path and configuration changes do not wait for them.
  Identity id;
  std::uint64_t gen;
  {
    task::ReaderLock ilock(identityMu);
    id = identity;
    gen = identityGen;
  }
  if (haveStatic && staticGen != gen) {
    Wipe(staticStatic);
    haveStatic = false;
  }
  if (!pubKey) pubKey = std::make_shared<const X25519Public>(p->pub);
  if (!haveStatic) {
    // The first initiation under this private key: the exchange is kept for
    // the next ones, unless the key changed meanwhile.
    auto ss = id.set ? id.Shared(p->pub) : errors::Expected<Key>(errors::Fail("no private key"));
    {
      task::MutexLock lock(p->mu);
      if (!p->pubKey) p->pubKey = pubKey;
      bool current;
      {
        task::ReaderLock ilock(identityMu);
        current = identityGen == gen;
      }
      if (current && id.set) {
        p->staticKnown = true;
        p->staticOk = ss.has_value();
        p->staticGen = gen;
        p->staticStatic = ss ? *ss : Key{};
      }
    }
    if (!ss) return;
    staticStatic = *ss;
    Wipe(*ss);
  }
  Handshake made;
  std::uint32_t idx = newIndex(p, nullptr);
  bool ok = CreateInitiation(id, p->pub, staticStatic, made, idx, Tai64n(wallNanos()), msg.data(), pubKey.get())
                .has_value();
  Wipe(staticStatic);
  {
    task::MutexLock lock(p->mu);
    if (!ok || p->removed || !p->endpoint) {
      dropIndex(idx);
      made.Clear();
      return;
    }
    dropIndex(p->hs.localIndex);
    dropIndex(p->crossed.localIndex);
    p->crossed.Clear();
    p->hs = made;
    p->cookie.AddMacs(msg, now());
    ep = p->endpoint;
  }
  made.Clear();
  // A paced retry comes at the keepalive interval and stands for the
  // keepalive: the keepalive timer is not armed as well, which would only
  // wake the timers to find the retry pending (twice the wake-ups for
  // thousands of silent peers).
  if (!paced) onTraversal(*p);
  onAuthenticatedSent(*p);
  arm(*p, TimerRetransmit, now() + (paced ? std::chrono::nanoseconds(std::chrono::seconds(ka)) : RekeyTimeout) + jitter());
  p->txBytes.fetch_add(msg.size());
  std::span<const std::uint8_t> one[] = {msg};
  if (auto r = bind->Send(one, ep); !r) log.verbose("peer {}: send handshake initiation: {}", KeyToBase64(p->pub), r.error());
}

bool Device::Impl::isUnderLoad() {
  if (opts.underLoad) return opts.underLoad();
  std::int64_t t = nanos(now());
  std::size_t len;
  {
    task::MutexLock lock(hsMu);
    len = hsQueue.size();
  }
  if (len >= UnderLoadQueueSize) {
    underLoadUntil.store(t + std::chrono::nanoseconds(UnderLoadAfterTime).count());
    return true;
  }
  return underLoadUntil.load() > t;
}

// A token bucket per source address: 20 handshakes a second, bursts of 5.
bool Device::Impl::allow(netaddr::Addr ip) {
  constexpr double rate = 20, burst = 5;
  MonoTime t = now();
  task::MutexLock lock(limiterMu);
  if (t - limiterSwept > 1s) {
    std::erase_if(limiter, [&](const auto& e) { return t - e.second.last > 1s; });
    limiterSwept = t;
  }
  auto [it, fresh] = limiter.try_emplace(ip, Bucket{burst, t});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(t - b.last).count() * rate);
    b.last = t;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Device::Impl::handshakeLoop() {
  for (;;) {
    HandshakeItem item;
    {
      task::UniqueLock lock(hsMu);
      hsCv.Wait(lock, [&]() QM_REQUIRES(hsMu) { return closed || !hsQueue.empty(); });
      if (closed) return;
      item = std::move(hsQueue.front());
      hsQueue.pop_front();
    }
    handleHandshake(item, isUnderLoad());
  }
}

void Device::Impl::handleHandshake(HandshakeItem& item, bool underLoad) {
  std::span<std::uint8_t> msg(item.data.data(), item.len);
  std::uint32_t type = LoadLE32(msg.data());
  MonoTime t = now();

  if (type == MessageCookieReply) {
    PeerPtr p;
    {
      task::ReaderLock lock(indexMu);
      auto it = indices.find(LoadLE32(msg.data() + 4));
      if (it != indices.end()) p = it->second.peer;
    }
    if (p) p->cookie.ConsumeReply(msg, t);
    return;
  }

  if (!cookieChecker.CheckMac1(msg)) return;
  if (underLoad) {
    auto src = item.from->DstToBytes();
    if (!cookieChecker.CheckMac2(msg, src, t)) {
      std::array<std::uint8_t, CookieReplySize> reply;
      cookieChecker.CreateReply(msg, LoadLE32(msg.data() + 4), src, t, reply.data());
      std::span<const std::uint8_t> one[] = {reply};
      (void)bind->Send(one, item.from);
      return;
    }
    if (!allow(item.from->DstIP())) return;
  }

  Identity id;
  {
    task::ReaderLock lock(identityMu);
    id = identity;
  }
  if (!id.set) return;

  if (type == MessageInitiation) {
    auto r = ConsumeInitiation(id, msg.data());
    if (!r) return;
    PeerPtr p = lookupPeer(r->remoteStatic);
    if (!p) return;
    std::array<std::uint8_t, ResponseSize> resp;
    EndpointPtr ep;
    {
      task::MutexLock lock(p->mu);
      if (p->removed) return;
      // Replayed or reordered initiations carry a timestamp not newer than the
      // last one; a flood of fresh ones is cut to one per 20 ms.
      if (std::memcmp(r->timestamp.data(), p->lastTimestamp.data(), TimestampSize) <= 0) return;
      if (p->consumedInitiation && t - p->lastInitiationConsumed < HandshakeInitiationRate) return;
      p->lastTimestamp = r->timestamp;
      p->lastInitiationConsumed = t;
      p->consumedInitiation = true;
      dropIndex(p->crossed.localIndex);
      p->crossed.Clear();
      if (p->hs.state == HandshakeState::InitiationCreated) {
        // Both sides started a handshake at once. Ours stays answerable.
        p->crossed = p->hs;
      } else {
        dropIndex(p->hs.localIndex);
      }
      p->hs.Clear();
      p->hs.state = HandshakeState::InitiationConsumed;
      p->hs.hash = r->hash;
      p->hs.chainKey = r->chainKey;
      p->hs.remoteEphemeral = r->remoteEphemeral;
      p->hs.remoteIndex = r->senderIndex;
      p->endpoint = item.from;
      std::uint32_t idx = newIndex(p, nullptr);
      if (!CreateResponse(id, p->pub, p->psk, p->hs, idx, resp.data())) {
        dropIndex(idx);
        p->hs.Clear();
        return;
      }
      p->cookie.AddMacs(resp, t);
      auto s = DeriveSession(p->hs);
      if (!s) return;
      installSessionLocked(p, *s);
      ep = p->endpoint;
    }
    onAuthenticatedReceived(*p);
    onTraversal(*p);
    onSessionDerived(*p);
    onAuthenticatedSent(*p);
    p->rxBytes.fetch_add(msg.size());
    p->txBytes.fetch_add(resp.size());
    std::span<const std::uint8_t> one[] = {resp};
    if (auto r2 = bind->Send(one, ep); !r2) log.verbose("peer {}: send handshake response: {}", KeyToBase64(p->pub), r2.error());
    return;
  }

  if (type == MessageResponse) {
    PeerPtr p;
    {
      task::ReaderLock lock(indexMu);
      auto it = indices.find(LoadLE32(msg.data() + 8));
      if (it == indices.end() || it->second.kp) return;
      p = it->second.peer;
    }
    {
      task::MutexLock lock(p->mu);
      if (p->removed) return;
      std::uint32_t idx = LoadLE32(msg.data() + 8);
      Handshake* hs = p->hs.localIndex == idx ? &p->hs : p->crossed.localIndex == idx ? &p->crossed : nullptr;
      if (!hs || !ConsumeResponse(id, p->psk, *hs, msg.data())) return;
      p->endpoint = item.from;
      auto s = DeriveSession(*hs);  // clears the state; its index goes to the session
      if (!s) return;
      installSessionLocked(p, *s);
    }
    p->rxBytes.fetch_add(msg.size());
    onAuthenticatedReceived(*p);
    onTraversal(*p);
    onHandshakeComplete(*p);
    onSessionDerived(*p);
    log.verbose("peer {}: handshake completed", KeyToBase64(p->pub));
    // The responder waits for a first packet before it uses the session.
    sendStagedOrKeepalive(p, true);
  }
}

// ---- timers ----

std::chrono::milliseconds Device::Impl::jitter() { return std::chrono::milliseconds(random() % 334); }

int PacedRetries(std::uint32_t keepaliveSeconds) {
  if (keepaliveSeconds == 0) return MaxTimerHandshakes + 1;
  return std::max(1, static_cast<int>(RekeyAttemptTime / std::chrono::seconds(keepaliveSeconds)));
}

std::uint64_t Device::Impl::random() {
  if (opts.random) return opts.random();
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng();
}

void Device::Impl::arm(Peer& p, TimerKind k, MonoTime when) {
  // 0 means "not armed": a clock that starts at zero arms its first
  // moment a nanosecond late.
  std::int64_t w = std::max<std::int64_t>(nanos(when), 1);
  // A deadline that moves later keeps its entry: the entry queues it again
  // when its time comes. Only a new or earlier one needs the heap. The
  // store and the load pair with takeDueLocked's (sequentially consistent):
  // either this sees the entry gone or the heap sees the new deadline.
  p.timers[k].store(w);
  std::int64_t q = p.queuedAt[k].load();
  if (q != 0 && q <= w) return;
  task::MutexLock lock(timerMu);
  q = p.queuedAt[k].load();
  if (q != 0 && q <= w) return;
  p.queuedAt[k].store(w);
  timerHeap.push(TimerEntry{w, p.self, k});
  wakeAtLocked(w);
}

void Device::Impl::armIfIdle(Peer& p, TimerKind k, MonoTime when) {
  if (!pending(p, k)) arm(p, k, when);
}

void Device::Impl::onTraversal(Peer& p) {
  std::uint32_t ka = p.keepaliveInterval.load(std::memory_order_relaxed);
  if (ka > 0) arm(p, TimerPersistentKeepalive, now() + std::chrono::seconds(ka));
}

void Device::Impl::onDataSent(Peer& p) {
  armIfIdle(p, TimerNewHandshake, now() + KeepaliveTimeout + RekeyTimeout + jitter());
}

void Device::Impl::onDataReceived(Peer& p) {
  if (!pending(p, TimerSendKeepalive)) {
    arm(p, TimerSendKeepalive, now() + KeepaliveTimeout);
  } else {
    p.needAnotherKeepalive.store(true, std::memory_order_relaxed);
  }
}

void Device::Impl::onHandshakeComplete(Peer& p) {
  disarm(p, TimerRetransmit);
  {
    task::MutexLock lock(p.mu);
    p.handshakeAttempts = 0;
  }
  p.lastHandshakeNanos.store(wallNanos());
}

void Device::Impl::fire(const PeerPtr& p, TimerKind k) {
  switch (k) {
    case TimerRetransmit: {
      bool giveUp;
      int retries;
      {
        task::MutexLock lock(p->mu);
        retries = p->pacedRetry ? PacedRetries(p->keepaliveInterval.load()) : MaxTimerHandshakes + 1;
        giveUp = p->handshakeAttempts >= retries;
        if (giveUp) {
          p->staged.clear();
          p->resting = true;
        } else {
          p->handshakeAttempts++;
          if (p->endpoint) p->endpoint->ClearSrc();
        }
      }
      if (giveUp) {
        log.verbose("peer {}: handshake did not complete after {} attempts, giving up", KeyToBase64(p->pub),
                    retries + 1);
        disarm(*p, TimerSendKeepalive);
        armIfIdle(*p, TimerZeroKeys, now() + RejectAfterTime * 3);
      } else {
        sendInitiation(p, true);
      }
      break;
    }
    case TimerSendKeepalive: {
      sendStagedOrKeepalive(p, true);
      if (p->needAnotherKeepalive.exchange(false)) arm(*p, TimerSendKeepalive, now() + KeepaliveTimeout);
      break;
    }
    case TimerNewHandshake: {
      {
        task::MutexLock lock(p->mu);
        if (p->endpoint) p->endpoint->ClearSrc();
      }
      sendInitiation(p, false);
      break;
    }
    case TimerZeroKeys: {
      task::MutexLock lock(p->mu);
      clearSessionsLocked(*p);
      break;
    }
    case TimerPersistentKeepalive: {
      {
        task::MutexLock lock(p->mu);
        if (p->resting) break;
        // The paced retry, due about now, starts the next handshake.
        if (p->pacedRetry && pending(*p, TimerRetransmit)) break;
      }
      if (p->keepaliveInterval.load() > 0) sendStagedOrKeepalive(p, true);
      break;
    }
    case TimerCount:
      break;
  }
}

std::vector<std::pair<PeerPtr, TimerKind>> Device::Impl::takeDueLocked(std::int64_t t) {
  std::vector<std::pair<PeerPtr, TimerKind>> due;
  while (!timerHeap.empty() && timerHeap.top().when <= t) {
    TimerEntry e = timerHeap.top();
    timerHeap.pop();
    PeerPtr p = e.peer.lock();
    if (!p || p->queuedAt[e.kind].load() != e.when) continue;  // gone, or replaced
    p->queuedAt[e.kind].store(0);
    std::int64_t d = p->timers[e.kind].load();
    if (d == 0) continue;  // disarmed
    if (d > t) {
      p->queuedAt[e.kind].store(d);
      timerHeap.push(TimerEntry{d, std::move(e.peer), e.kind});
      continue;
    }
    due.emplace_back(std::move(p), e.kind);
  }
  return due;
}

void Device::Impl::runDueTimers() {
  std::int64_t t = nanos(now());
  std::vector<std::pair<PeerPtr, TimerKind>> due;
  {
    task::MutexLock lock(timerMu);
    due = takeDueLocked(t);
  }
  // Fired outside the lock; a timer armed again meanwhile keeps its new
  // deadline (the exchange fails) and fires at that.
  for (auto& [p, k] : due) {
    std::int64_t d = p->timers[k].load();
    if (d != 0 && d <= t && p->timers[k].compare_exchange_strong(d, 0)) fire(p, k);
  }
}

void Device::Impl::wakeAtLocked(std::int64_t when) {
  if (timerSlack > 1) when = (when + timerSlack - 1) / timerSlack * timerSlack;
  if (timersStopped || (wakeAt != 0 && wakeAt <= when)) return;
  wakeAt = when;
  std::uint64_t gen = ++wakeGen;
  // Replacing the timer cancels the later one it held.
  clockTimer = clk->At(MonoTime(std::chrono::nanoseconds(when)), [g = gate, gen] {
    Impl* dev;
    {
      task::MutexLock lock(g->mu);
      dev = g->dev;
      if (dev == nullptr) return;
      g->passes++;
    }
    dev->onWake(gen);
    task::MutexLock lock(g->mu);
    g->passes--;
    g->cv.NotifyAll();
  });
}

void Device::Impl::onWake(std::uint64_t gen) {
  {
    task::MutexLock lock(timerMu);
    if (timersStopped) return;
    if (gen == wakeGen) wakeAt = 0;  // it fired: none pending
  }
  for (;;) {
    runDueTimers();
    task::MutexLock lock(timerMu);
    if (timerHeap.empty()) return;
    // Timers that came due while these fired are fired in this wake-up too,
    // not through another turn of the clock's timer.
    std::int64_t next = timerHeap.top().when;
    if (timersStopped || next > nanos(now())) {
      wakeAtLocked(next);
      return;
    }
  }
}

void Device::Impl::stopTimers() {
  {
    task::MutexLock lock(timerMu);
    timersStopped = true;
    clockTimer.Stop();
  }
  // A pass that began before runs to its end first.
  timerGate& g = *gate;
  task::UniqueLock lock(g.mu);
  g.dev = nullptr;
  g.cv.Wait(lock, [&]() QM_REQUIRES(g.mu) { return g.passes == 0; });
}

}  // namespace qm::wg
