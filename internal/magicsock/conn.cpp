#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "internal/magicsock/conn_impl.h"

namespace qm::magicsock {

using namespace std::chrono_literals;

namespace {

// The offset that keeps boot-time readings away from zero (see Mono).
constexpr Mono kMonoOffset = std::chrono::hours(24 * 365);

}  // namespace

peerEndpoint::peerEndpoint(const Key& key, std::weak_ptr<Conn::Impl> conn) : key_(key), conn_(std::move(conn)) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xfd;
  std::copy_n(key.bytes.begin(), 15, b.begin() + 1);
  ip_ = netaddr::Addr::From16(b);
}

// ---- receive queue ----

rxQueue::rxQueue(const clock::Clock& clk) : clk_(clk), ring_(kRecvQueue) {}

void rxQueue::Push(std::span<rxPacket> ps) {
  task::UniqueLock lock(mu_);
  auto deadline = clk_.MonoNow() + kQueueWait;
  bool queued = false;
  for (auto& p : ps) {
    if (count_ == ring_.size()) {
      if (queued && popWaiting_ > 0) notEmpty_.NotifyAll();
      queued = false;
      pushWaiting_++;
      notFull_.WaitUntil(lock, clk_, deadline, [&]() QM_REQUIRES(mu_) { return closed_ || count_ < ring_.size(); });
      pushWaiting_--;
    }
    if (closed_ || count_ == ring_.size()) break;
    auto& slot = ring_[(head_ + count_) % ring_.size()];
    std::swap(slot.buf, p.buf);
    slot.len = p.len;
    slot.ep = std::move(p.ep);
    count_++;
    queued = true;
  }
  bool wake = queued && popWaiting_ > 0;
  lock.Unlock();
  if (wake) notEmpty_.NotifyAll();
}

std::size_t rxQueue::Pop(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::span<wg::EndpointPtr> eps, std::uint64_t gen) {
  std::size_t want = std::min({bufs.size(), sizes.size(), eps.size()});
  if (want == 0) return 0;
  task::UniqueLock lock(mu_);
  if (!closed_ && gen_ == gen && count_ == 0) {
    popWaiting_++;
    notEmpty_.Wait(lock, [&]() QM_REQUIRES(mu_) { return closed_ || gen_ != gen || count_ > 0; });
    popWaiting_--;
  }
  if (closed_ || gen_ != gen) return 0;
  std::size_t n = 0;
  for (; n < want && count_ > 0; n++) {
    auto& slot = ring_[head_];
    std::size_t len = std::min({slot.len, slot.buf.size(), bufs[n].size()});
    std::memcpy(bufs[n].data(), slot.buf.data(), len);
    sizes[n] = len;
    eps[n] = std::move(slot.ep);
    head_ = (head_ + 1) % ring_.size();
    count_--;
  }
  bool wake = pushWaiting_ > 0;
  lock.Unlock();
  if (wake) notFull_.NotifyAll();
  return n;
}

std::uint64_t rxQueue::NewGeneration() {
  task::MutexLock lock(mu_);
  return ++gen_;
}

void rxQueue::EndGeneration() {
  {
    task::MutexLock lock(mu_);
    ++gen_;
  }
  notEmpty_.NotifyAll();
}

void rxQueue::Close() {
  {
    task::MutexLock lock(mu_);
    closed_ = true;
    for (; count_ > 0; count_--) {
      ring_[head_].ep.reset();
      head_ = (head_ + 1) % ring_.size();
    }
  }
  notEmpty_.NotifyAll();
  notFull_.NotifyAll();
}

// ---- the bind ----

namespace {

class bindImpl final : public wg::Bind {
 public:
  explicit bindImpl(std::shared_ptr<Conn::Impl> c) : c_(std::move(c)) {}

  errors::Expected<Opened> Open(std::uint16_t) override {
    task::MutexLock lock(mu_);
    if (open_) return errors::Fail("magicsock: bind already open");
    open_ = true;
    std::uint64_t gen = c_->recv.NewGeneration();
    c_->setSockGen(gen);
    Opened o;
    o.port = c_->port;
    auto c = c_;
    // First the queue: the relay, the spray sockets and what the read
    // loops still had; then one function per main socket.
    o.receivers.push_back([c, gen](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::span<wg::EndpointPtr> eps) -> errors::Expected<std::size_t> {
      if (std::min({bufs.size(), sizes.size(), eps.size()}) == 0) return 0;
      std::size_t n = c->recv.Pop(bufs, sizes, eps, gen);
      if (n == 0) return errors::Fail(wg::ErrBindClosed);
      return n;
    });
    for (udpSock* s : {c_->pc.get(), c_->pc6.get()}) {
      if (!s) continue;
      o.receivers.push_back([c, s, gen](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                        std::span<wg::EndpointPtr> eps) { return c->receiveFrom(s, gen, bufs, sizes, eps); });
    }
    return o;
  }

  errors::Expected<void> Close() override {
    task::MutexLock lock(mu_);
    if (open_) {
      c_->recv.EndGeneration();
      c_->setSockGen(0);
    }
    open_ = false;
    return {};
  }

  errors::Expected<void> SetMark(std::uint32_t) override { return {}; }
  errors::Expected<void> Send(std::span<const std::span<const std::uint8_t>> bufs,
                              const wg::EndpointPtr& ep) override {
    return c_->send(bufs, ep);
  }
  errors::Expected<wg::EndpointPtr> ParseEndpoint(std::string_view text) override { return c_->parseEndpoint(text); }
  std::size_t BatchSize() const override { return kBatchSize; }

 private:
  std::shared_ptr<Conn::Impl> c_;
  task::Mutex mu_;
  bool open_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace

errors::Expected<wg::EndpointPtr> Conn::Impl::parseEndpoint(std::string_view text) {
  if (auto key = wgkey::ParseNodeKeyHex(text)) {
    const Key& k = *key;
    task::MutexLock lock(mu);
    auto it = peers.find(k);
    peer* p = it != peers.end() ? it->second.get() : newPeerLocked(k);
    return wg::EndpointPtr(p->ep);
  }
  auto ap = netaddr::AddrPort::Parse(text);
  if (!ap) return std::unexpected(ap.error());
  return wg::EndpointPtr(std::make_shared<wg::AddrEndpoint>(*ap));
}

errors::Expected<void> Conn::Impl::send(std::span<const std::span<const std::uint8_t>> bufs,
                                        const wg::EndpointPtr& ep) {
  if (auto* pe = dynamic_cast<const peerEndpoint*>(ep.get())) {
    sendBatchToPeer(pe->key(), bufs);
    return {};
  }
  if (auto* ae = dynamic_cast<const wg::AddrEndpoint*>(ep.get())) {
    for (auto b : bufs) {
      std::optional<Key> owner;
      {
        task::MutexLock lock(mu);
        auto it = byAddr.find(ae->AddrPort());
        if (it != byAddr.end()) owner = it->second->key;
      }
      if (owner) {
        sendToPeer(*owner, b);
      } else {
        writeUDP(b, ae->AddrPort());
      }
    }
    return {};
  }
  return errors::Fail("magicsock: unknown endpoint type");
}

// ---- creation and shutdown ----

Conn::Impl::Impl(Options o, Hooks h)
    : opts(std::move(o)), hooks(std::move(h)), logf(opts.Logf), clk(hooks.clock ? hooks.clock : &clock::System()) {
  if (!hooks.dialRelay) hooks.dialRelay = defaultRelayDialer();
}

Mono Conn::Impl::now() const { return clk->Boottime() + kMonoOffset; }

clock::Time Conn::Impl::wallOf(Mono t, Mono nowMono) const {
  if (t == kNever) return clock::Time();
  return clk->Now().Add(-(nowMono - t));
}

errors::Expected<void> Conn::Impl::open() {
  auto s = udpSock::Listen(false, opts.Port);
  if (!s && opts.Port != 0) {
    logf("UDP port {} unavailable ({}); using a random port", opts.Port, s.error());
    s = udpSock::Listen(false, 0);
  }
  if (!s) return std::unexpected(s.error());
  pc = std::move(*s);
  if (auto w = pc->Wakeable(); !w) return std::unexpected(w.error());
  pc->bigBuffers();
  pc->receiveOffload();
  port = pc->LocalPort();
  discoPub = opts.DiscoKey.Public();

  auto s6 = udpSock::Listen(true, port);
  if (!s6) s6 = udpSock::Listen(true, 0);
  if (s6) {
    pc6 = std::move(*s6);
    if (auto w = pc6->Wakeable(); !w) return std::unexpected(w.error());
    pc6->bigBuffers();
    pc6->receiveOffload();
    port6 = pc6->LocalPort();
  }
  {
    task::MutexLock lock(mu);
    localNets = localNetworks();
    local6 = localAddrs6();
    updateEndpointsLocked();
  }
  if (opts.Gateway) {
    std::weak_ptr<Impl> self = weak_from_this();
    auto make = hooks.newPortMapper;
    if (!make) make = [this](std::uint16_t p, std::function<void()> f) { return newRealPortMapper(p, std::move(f)); };
    auto m = make(port, [self] {
      if (auto c = self.lock()) {
        std::vector<outPacket> out;
        {
          task::MutexLock lock(c->mu);
          c->updateEndpointsLocked(&out);
        }
        c->sendAll(out);
      }
    });
    task::MutexLock lock(mu);
    pm = std::move(m);
  }
  return {};
}

void Conn::Impl::start() {
  tasks.Go([this](const task::Context&) { readLoop(pc.get()); });
  if (pc6) tasks.Go([this](const task::Context&) { readLoop(pc6.get()); });
  tasks.Go([this](const task::Context& ctx) { relayLoop(ctx); });
  if (hooks.noTasks) return;
  tasks.Go([this](const task::Context& ctx) { heartbeatLoop(ctx); });
  tasks.Go([this](const task::Context& ctx) { netLoop(ctx); });
}

void Conn::Impl::close() {
  task::MutexLock once(closeMu);
  if (!closeDone) {
    closeDone = true;
    closed.cancel();
    pc->Close();
    if (pc6) pc6->Close();
    std::shared_ptr<relayLink> rc;
    std::shared_ptr<portMapper> m;
    {
      task::MutexLock lock(mu);
      rc = relayConn;
      m = pm;
      for (auto& [k, p] : peers) dropAltLocked(p.get());
      // The spray sockets left: closing wakes their readers, which end.
      for (auto& [s, a] : alts) a.sock->Close();
      alts.clear();
      spray.reset();
      // The bind refers back to this record; whoever still holds it keeps both.
      bind.reset();
    }
    // Closing fails the relay connection at once; it never waits for the
    // peer, but it is still kept outside the lock.
    if (rc) rc->Close();
    if (m) m->Close();
    recv.Close();
    { task::MutexLock l(parkMu); }
    parkCv.NotifyAll();
    relayWake.Notify();
    closeTimers();
  }
  tasks.Stop();
}

errors::Expected<std::unique_ptr<Conn>> newConn(Options opts, Hooks hooks) {
  auto impl = std::make_shared<Conn::Impl>(std::move(opts), std::move(hooks));
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  impl->start();
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

errors::Expected<std::unique_ptr<Conn>> Conn::New(Options opts) { return newConn(std::move(opts), Hooks{}); }

Conn::~Conn() { impl_->close(); }

errors::Expected<void> Conn::Close() {
  impl_->close();
  return {};
}

std::shared_ptr<wg::Bind> Conn::Bind() {
  task::MutexLock lock(impl_->mu);
  if (impl_->bind) return impl_->bind;
  auto b = std::make_shared<bindImpl>(impl_);
  // The bind refers back to the transport: a closed one, which has let go of
  // its bind already, must not keep a new one (neither would ever be freed).
  if (!impl_->isClosed()) impl_->bind = b;
  return b;
}
std::uint16_t Conn::LocalPort() const { return impl_->port; }

// ---- sockets ----

void Conn::Impl::setSockGen(std::uint64_t gen) {
  {
    task::UniqueLock lock(parkMu);
    sockGen = gen;
    if (gen != 0) {
      // The device reads what comes from now on: the read loops let go first.
      for (udpSock* s : {pc.get(), pc6.get()}) {
        if (s && turnOf(s).loop) s->Wake();
      }
      parkCv.Wait(lock, [&]() QM_REQUIRES(parkMu) { return isClosed() || (!turns[0].loop && !turns[1].loop); });
    }
  }
  parkCv.NotifyAll();
  if (gen != 0) return;
  // A receive function waiting on a socket looks at the generation again.
  for (udpSock* s : {pc.get(), pc6.get()}) {
    if (s) s->Wake();
  }
}

void Conn::Impl::sortRead(std::span<udpSock::Slot> slots, std::span<wg::EndpointPtr> eps) {
  bool any = false;
  for (std::size_t j = 0; j < slots.size(); j++) {
    auto& d = slots[j];
    eps[j] = nullptr;
    if (d.n == 0) continue;
    if (opts.DropRecv && opts.DropRecv(d.from)) {
      d.n = 0;
      continue;
    }
    std::span<const std::uint8_t> pkt(d.buf.data(), d.n);
    if (stun::Is(pkt)) {
      handleSTUN(pkt);
      d.n = 0;
    } else if (disco::Looks(pkt)) {
      handleDisco(pkt, d.from, nullptr, nullptr);
      d.n = 0;
    } else {
      any = true;
    }
  }
  if (!any) return;
  // Everything else is WireGuard: attributed to a peer by its source. A
  // datagram from the same source as the one before it shares its
  // endpoint, so that the lock is held for one lookup per run of them.
  auto continues = [&](std::size_t j, std::size_t prev) { return prev < j && slots[j].from == slots[prev].from; };
  {
    Mono t = now();
    task::MutexLock lock(mu);
    std::size_t prev = slots.size();
    for (std::size_t j = 0; j < slots.size(); j++) {
      if (slots[j].n == 0) continue;
      if (continues(j, prev)) continue;
      prev = j;
      auto it = byAddr.find(slots[j].from);
      if (it == byAddr.end()) continue;
      it->second->lastRecv = t;
      eps[j] = it->second->ep;
    }
  }
  std::size_t prev = slots.size();
  for (std::size_t j = 0; j < slots.size(); j++) {
    if (slots[j].n == 0) continue;
    if (continues(j, prev)) {
      eps[j] = eps[prev];
      continue;
    }
    prev = j;
    if (!eps[j]) eps[j] = std::make_shared<wg::AddrEndpoint>(slots[j].from);
  }
}

errors::Expected<std::size_t> Conn::Impl::receiveFrom(udpSock* s, std::uint64_t gen,
                                                      std::span<const std::span<std::uint8_t>> bufs,
                                                      std::span<std::size_t> sizes, std::span<wg::EndpointPtr> eps) {
  thread_local std::vector<udpSock::Slot> slots;
  std::size_t want = std::min({bufs.size(), sizes.size(), eps.size()});
  if (want == 0) return 0;
  slots.resize(want);
  for (;;) {
    {
      task::UniqueLock lock(parkMu);
      auto over = [&]() QM_REQUIRES(parkMu) { return isClosed() || sockGen != gen; };
      if (turnOf(s).loop && !over()) {
        s->Wake();  // the read loop lets go
        parkCv.Wait(lock, [&]() QM_REQUIRES(parkMu) { return over() || !turnOf(s).loop; });
      }
      if (over()) return errors::Fail(wg::ErrBindClosed);
      turnOf(s).device = true;
    }
    for (std::size_t i = 0; i < want; i++) slots[i] = udpSock::Slot{bufs[i], 0, {}};
    auto r = s->ReadBatch(slots);
    bool handBack;  // the read loop may wait for the socket
    {
      task::MutexLock lock(parkMu);
      turnOf(s).device = false;
      handBack = sockGen != gen;
    }
    if (handBack) parkCv.NotifyAll();
    if (!r) return std::unexpected(r.error());
    if (*r == 0) continue;  // woken: the generation may have ended
    auto got = std::span(slots).first(*r);
    sortRead(got, eps.first(*r));
    // What was not WireGuard stays in the batch, empty.
    for (std::size_t i = 0; i < *r; i++) sizes[i] = got[i].n;
    return *r;
  }
}

void Conn::Impl::readLoop(udpSock* s) {
  (void)pthread_setname_np(pthread_self(), s->IsV6() ? "ms-read6" : "ms-read4");
  // Datagrams are received straight into the buffers of the entries that
  // go to the receive queue, which gives spent buffers back for them.
  std::vector<rxPacket> batch(kReadBatch);
  std::array<udpSock::Slot, kReadBatch> slots;
  std::array<wg::EndpointPtr, kReadBatch> eps;
  for (;;) {
    {
      task::UniqueLock lock(parkMu);
      parkCv.Wait(lock, [&]() QM_REQUIRES(parkMu) { return isClosed() || (sockGen == 0 && !turnOf(s).device); });
      if (isClosed()) return;
      turnOf(s).loop = true;
    }
    for (std::size_t i = 0; i < kReadBatch; i++) {
      batch[i].buf.resize(kReadBuffer);  // at once for a buffer that has had this size
      slots[i] = udpSock::Slot{batch[i].buf, 0, {}};
    }
    auto r = s->ReadBatch(slots);
    bool wanted;  // the device waits for the socket
    {
      task::MutexLock lock(parkMu);
      turnOf(s).loop = false;
      wanted = sockGen != 0;
    }
    if (wanted) parkCv.NotifyAll();
    if (!r) {
      if (isClosed() || r.error().Is(wg::ErrBindClosed)) return;
      continue;
    }
    sortRead(std::span(slots).first(*r), std::span(eps).first(*r));
    // The WireGuard datagrams move to the front of the batch, in order.
    std::size_t nwg = 0;
    for (std::size_t i = 0; i < *r; i++) {
      if (slots[i].n == 0) continue;
      batch[i].len = slots[i].n;
      batch[i].ep = std::move(eps[i]);
      if (nwg != i) {
        std::swap(batch[nwg].buf, batch[i].buf);
        std::swap(batch[nwg].len, batch[i].len);
        std::swap(batch[nwg].ep, batch[i].ep);
      }
      nwg++;
    }
    if (nwg > 0) recv.Push(std::span(batch).first(nwg));
  }
}

void Conn::Impl::deliver(std::span<const std::uint8_t> pkt, wg::EndpointPtr ep) {
  rxPacket p{{pkt.begin(), pkt.end()}, pkt.size(), std::move(ep)};
  recv.Push(std::span(&p, 1));
}

void Conn::Impl::writeUDP(std::span<const std::uint8_t> pkt, netaddr::AddrPort to) {
  std::span<const std::uint8_t> one[] = {pkt};
  writeUDPBatch(one, to);
}

void Conn::Impl::writeUDPBatch(std::span<const std::span<const std::uint8_t>> pkts, netaddr::AddrPort to) {
  if (opts.BlockDirect && opts.BlockDirect(to)) return;
  netaddr::Addr a = to.addr().Unmap();
  if (a.Is4()) {
    writeVia(pc.get(), pkts, netaddr::AddrPort(a, to.port()));
  } else if (pc6 && !v6Off.load()) {
    writeVia(pc6.get(), pkts, to);
  }
}

void Conn::Impl::writeVia(udpSock* s, std::span<const std::span<const std::uint8_t>> pkts, netaddr::AddrPort to) {
  auto r = s->WriteBatch(pkts, to);
  if (r && *r == wg::BatchWriter::Learned::nothing && !anyWriteFails.load(std::memory_order_relaxed)) return;
  std::string line;
  {
    task::MutexLock lock(writeMu);
    noteWriteLocked(to, r, line);
  }
  if (!line.empty()) logf("{}", line);
}

void Conn::Impl::noteWriteLocked(netaddr::AddrPort to, const errors::Expected<wg::BatchWriter::Learned>& r,
                                 std::string& line) {
  if (!r) {
    if (isClosed()) return;
    auto& last = writeFails[to];
    if (last == r.error().message()) return;
    last = r.error().message();
    if (writeFails.size() > kMaxWriteFails) writeFails.clear();
    anyWriteFails.store(true, std::memory_order_relaxed);
    line = fmt::format("UDP write to {} failed: {}", to, r.error());
  } else {
    writeFails.erase(to);
    if (writeFails.empty()) anyWriteFails.store(false, std::memory_order_relaxed);
    if (*r == wg::BatchWriter::Learned::tooBigForPath) {
      line = fmt::format("UDP path {}: segmented batches are too big for the path; sending them unsegmented", to);
    }
  }
}

void Conn::Impl::writeEach(udpSock* s, std::span<udpSock::Datagram> ds) {
  if (ds.empty()) return;
  auto r = s->WriteEach(ds);
  if (!r && isClosed()) return;
  bool failed = !r || std::any_of(ds.begin(), ds.end(), [](const auto& d) { return d.err != 0; });
  if (!failed && !anyWriteFails.load(std::memory_order_relaxed)) return;
  std::vector<std::string> lines;
  {
    task::MutexLock lock(writeMu);
    for (const auto& d : ds) {
      std::string line;
      if (!r) {
        noteWriteLocked(d.to, std::unexpected(r.error()), line);
      } else if (d.err != 0) {
        noteWriteLocked(d.to, errors::FailErrno(d.err, "write udp"), line);
      } else {
        noteWriteLocked(d.to, wg::BatchWriter::Learned::nothing, line);
      }
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  for (const auto& l : lines) logf("{}", l);
}

bool Conn::Impl::seal(outPacket& o) const {
  if (!o.msg) return false;
  auto r = disco::SealTo(o.shared, discoPub, *o.msg, o.pkt);
  o.msg.reset();
  return r.has_value();
}

void Conn::Impl::sendAll(std::vector<outPacket>& pkts) {
  bool anyDirect = false;
  for (auto& o : pkts) {
    // A disco message that cannot be sealed is dropped: nothing empty goes out.
    if (o.msg && !seal(o)) o.pkt.clear();
    anyDirect = anyDirect || (!o.pkt.empty() && !o.via && o.to.IsValid());
  }
  std::shared_ptr<relayLink> rc;
  {
    task::MutexLock lock(mu);
    rc = relayConn;
    // A packet for the address a peer's alternate socket reaches leaves
    // through that socket.
    if (anyDirect && !alts.empty()) {
      for (auto& o : pkts) {
        if (o.pkt.empty() || o.via || !o.to.IsValid()) continue;
        auto it = peers.find(o.key);
        if (it != peers.end() && it->second->alt && it->second->altRemote == o.to) o.via = it->second->alt;
      }
    }
  }
  // Packets for the main sockets go out together, in as few system calls
  // as they take; the run so far is written before any packet that leaves
  // another way, so that all leave in order.
  thread_local std::vector<udpSock::Datagram> run4, run6;
  auto flush = [&] {
    writeEach(pc.get(), run4);
    if (pc6) writeEach(pc6.get(), run6);
    run4.clear();
    run6.clear();
  };
  for (auto& o : pkts) {
    if (o.pkt.empty()) continue;
    if (hooks.tap) {
      hooks.tap(o);
      continue;
    }
    if (o.to.IsValid() && !o.via) {
      if (opts.BlockDirect && opts.BlockDirect(o.to)) continue;
      netaddr::Addr a = o.to.addr().Unmap();
      if (a.Is4()) {
        run4.push_back({o.pkt, netaddr::AddrPort(a, o.to.port())});
      } else if (pc6 && !v6Off.load()) {
        run6.push_back({o.pkt, o.to});
      }
      continue;
    }
    flush();
    if (!o.to.IsValid()) {
      if (!rc) continue;
      if (auto r = rc->Send(o.pkt, o.key); !r) relayFailed(rc, r.error());
      continue;
    }
    if (opts.BlockDirect && opts.BlockDirect(o.to)) continue;
    std::span<const std::uint8_t> one[] = {o.pkt};
    writeVia(o.via.get(), one, o.to);
  }
  flush();
}

// ---- timers ----

void Conn::Impl::afterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (hooks.afterFunc) {
    hooks.afterFunc(d, std::move(fn));
    return;
  }
  task::MutexLock lock(timerMu);
  if (timersClosed) return;
  std::uint64_t id = nextTimer++;
  timers.emplace(id, clk->After(d, [weak = weak_from_this(), id, fn = std::move(fn)] {
    if (auto self = weak.lock()) self->runTimer(id, fn);
  }));
}

void Conn::Impl::runTimer(std::uint64_t id, const std::function<void()>& fn) {
  {
    task::MutexLock lock(timerMu);
    if (timersClosed) return;
    timers.erase(id);  // its call has begun: erasing cancels nothing
    timerCalls++;
  }
  fn();
  task::MutexLock lock(timerMu);
  timerCalls--;
  timerCv.NotifyAll();
}

void Conn::Impl::closeTimers() {
  std::map<std::uint64_t, clock::Timer> pending;
  {
    task::UniqueLock lock(timerMu);
    timersClosed = true;
    pending.swap(timers);
    timerCv.Wait(lock, [&]() QM_REQUIRES(timerMu) { return timerCalls == 0; });
  }
  // Destroying them cancels them.
}

}  // namespace qm::magicsock
