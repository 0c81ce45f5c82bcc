// The data path: TUN reads become sealed batches sent in order; received
// batches are opened in parallel and written to the TUN device in order.
#include <pthread.h>

#include <algorithm>

#include "internal/wg/device_impl.h"

namespace qm::wg {
namespace {

// The destination of an IP packet, or an invalid address.
netaddr::Addr destinationOf(const std::uint8_t* p, std::size_t len) {
  if (len >= 20 && (p[0] >> 4) == 4) return netaddr::Addr::V4(p[16], p[17], p[18], p[19]);
  if (len >= 40 && (p[0] >> 4) == 6) return netaddr::Addr::FromSlice({p + 24, 16});
  return {};
}

// The source of a well-formed IP packet and its length by its header, or an
// invalid address.
netaddr::Addr sourceOf(const std::uint8_t* p, std::size_t len, std::size_t& ipLen) {
  if (len >= 20 && (p[0] >> 4) == 4) {
    ipLen = std::size_t(p[2]) << 8 | p[3];
    if (ipLen < 20 || ipLen > len) return {};
    return netaddr::Addr::V4(p[12], p[13], p[14], p[15]);
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    ipLen = 40 + (std::size_t(p[4]) << 8 | p[5]);
    if (ipLen > len) return {};
    return netaddr::Addr::FromSlice({p + 8, 16});
  }
  return {};
}

bool usable(const KeypairPtr& kp, MonoTime t) { return kp && t - kp->created < RejectAfterTime; }

// True while a session made as responder waits for the initiator's first
// packet, which comes right after our response; starting a handshake of our
// own then would only cross it. Expects the peer's lock.
bool awaitingConfirmation(const Peer& p, MonoTime t) QM_REQUIRES(p.mu) { return p.next && t - p.next->created < RekeyTimeout; }

}  // namespace

void NameThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

Batch* Device::Impl::takeFree(Pipeline& pl) {
  task::UniqueLock lock(pl.mu);
  pl.freeCv.Wait(lock, [&]() QM_REQUIRES(pl.mu) { return pl.closed || !pl.free.empty(); });
  if (pl.closed) return nullptr;
  Batch* b = pl.free.back();
  pl.free.pop_back();
  return b;
}

// Waiters are woken after the lock is let go, so that they do not wake only
// to wait for it.
void Device::Impl::putFree(Pipeline& pl, Batch* b) {
  b->ClearElems();
  {
    task::MutexLock lock(pl.mu);
    pl.free.push_back(b);
  }
  pl.freeCv.NotifyOne();
}

bool Device::Impl::cheapCrypto(const Batch& b) const {
  std::size_t cost = 0;
  for (const Elem& e : b.elems) cost += CryptoSetupBytes + e.len;
  return cost <= InlineCryptoBatch * (CryptoSetupBytes + mtu);
}

void Device::Impl::submit(Pipeline& pl, Batch* b, Direction dir, Backlog backlog) {
  b->done = false;
  {
    task::MutexLock lock(pl.mu);
    pl.order.push_back(b);
  }
  if (backlog == Backlog::kDrained || cheapCrypto(*b)) {
    // A handful of packets costs less to seal or open here than a hand-over
    // to a worker, and waits less: this thread also sends them or writes
    // them to the TUN device when nothing is ahead of them. So does a batch
    // after which there was nothing more to read: this thread would only
    // sleep until more comes, and a worker would have to be woken; what
    // comes meanwhile waits for the next read and fills a larger batch.
    crypt(pl, b, dir);
    return;
  }
  bool wake = false;
  {
    task::MutexLock lock(workMu);
    work.emplace_back(b, dir);
    wake = work.size() > workers - sleepingWorkers;
  }
  if (wake) workCv.NotifyOne();
}

void Device::Impl::crypt(Pipeline& pl, Batch* b, Direction dir) {
  if (dir == Direction::kOutbound) {
    seal(*b);
  } else {
    open(*b);
  }
  task::UniqueLock lock(pl.mu);
  b->done = true;
  // Whoever finishes the oldest batch passes on the finished batches in
  // order, one thread at a time; a batch finished while another thread
  // does that is passed on by that thread.
  if (pl.draining) return;
  pl.draining = true;
  while (!pl.closed && !pl.order.empty() && pl.order.front()->done) {
    Batch* next = pl.order.front();
    pl.order.pop_front();
    lock.Unlock();
    if (dir == Direction::kOutbound) {
      sendBatch(*next);
    } else {
      finishInbound(*next);
    }
    putFree(pl, next);
    lock.Lock();
  }
  pl.draining = false;
}

void Device::Impl::worker() {
  NameThread("wg-crypt");
  for (;;) {
    std::pair<Batch*, Direction> job;
    {
      task::UniqueLock lock(workMu);
      while (!stopping && work.empty()) {
        sleepingWorkers++;
        workCv.Wait(lock);
        sleepingWorkers--;
      }
      if (stopping) return;
      job = work.front();
      work.pop_front();
    }
    crypt(job.second == Direction::kOutbound ? out : in, job.first, job.second);
  }
}

// ---- outbound ----

void Device::Impl::tunReader() {
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<PeerPtr> handshakes, staging;
  bool loggedError = false;
  NameThread("wg-tunread");
  for (;;) {
    Batch* b = takeFree(out);
    if (!b) return;
    bufs.clear();
    for (auto& s : b->slots) bufs.push_back(s.first(slotSize - TagSize - PaddingMultiple));
    auto n = tun->Read(bufs, b->sizes, TransportHeaderSize);
    if (!n) {
      putFree(out, b);
      if (closed || n.error().Is(tun::ErrClosed)) return;
      if (!loggedError) log.errorf("failed to read packet from TUN device: {}", n.error());
      loggedError = true;
      continue;
    }
    loggedError = false;
    MonoTime t = now();
    handshakes.clear();
    staging.clear();
    {
      task::ReaderLock lock(allowedMu);
      Peer* last = nullptr;
      KeypairPtr kp;
      LastLookup lookup(allowed);
      for (std::size_t i = 0; i < *n; i++) {
        std::uint8_t* slot = b->slots[i].data();
        std::size_t len = b->sizes[i];
        netaddr::Addr dst = destinationOf(slot + TransportHeaderSize, len);
        if (!dst.IsValid()) continue;  // not an IP packet: no peer to send it to
        Peer* p = lookup(dst);
        if (!p) continue;
        if (p != last) {
          last = p;
          task::MutexLock plock(p->mu);
          kp = p->current;
        }
        std::uint64_t nonce = 0;
        bool ok = usable(kp, t) && (nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed)) < RejectAfterMessages;
        if (!ok) {
          // Sent once a session is there: one may have come since kp was
          // read, and its handshake may have passed the staged packets on
          // already, so the staging peers are looked at again below.
          task::MutexLock plock(p->mu);
          stageLocked(*p, {slot + TransportHeaderSize, len});
          if (auto sp = p->self.lock(); sp && std::find(staging.begin(), staging.end(), sp) == staging.end())
            staging.push_back(sp);
          kp.reset();
          last = nullptr;
          continue;
        }
        if (kp->initiator && (nonce >= RekeyAfterMessages || t - kp->created >= rekeyAfterTime)) {
          if (auto sp = p->self.lock(); sp && std::find(handshakes.begin(), handshakes.end(), sp) == handshakes.end())
            handshakes.push_back(sp);
        }
        b->Add(Elem{slot, len, nullptr, nonce, nullptr, false}, kp);
      }
    }
    for (auto& p : staging) sendStagedOrKeepalive(p, false);
    for (auto& p : handshakes) sendInitiation(p, false);
    if (b->elems.empty()) {
      putFree(out, b);
    } else {
      submit(out, b, Direction::kOutbound, *n < bufs.size() ? Backlog::kDrained : Backlog::kMore);
    }
  }
}

void Device::Impl::seal(Batch& b) {
  for (auto& e : b.elems) {
    std::uint8_t* pkt = e.buf + TransportHeaderSize;
    std::size_t padded = (e.len + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple;
    if (padded > mtu) padded = std::max(e.len, mtu);
    std::memset(pkt + e.len, 0, padded - e.len);
    StoreLE32(e.buf, MessageTransport);
    StoreLE32(e.buf + 4, e.kp->remoteIndex);
    StoreLE64(e.buf + 8, e.counter);
    e.ok = Seal(e.kp->send, e.counter, {pkt, padded}, {}, pkt);
    e.len = TransportHeaderSize + padded + TagSize;
  }
}

void Device::Impl::sendBatch(Batch& b) {
  thread_local std::vector<std::span<const std::uint8_t>> bufs;
  std::size_t max = std::max<std::size_t>(1, bind->BatchSize());
  auto& el = b.elems;
  for (std::size_t i = 0; i < el.size();) {
    Peer& p = *el[i].kp->peer;
    std::size_t j = i;
    std::uint64_t bytes = 0;
    bufs.clear();
    EndpointPtr ep;
    {
      task::MutexLock lock(p.mu);
      ep = p.endpoint;
    }
    for (; j < el.size() && el[j].kp->peer.get() == &p; j++) {
      if (!el[j].ok) continue;
      bufs.emplace_back(el[j].buf, el[j].len);
      bytes += el[j].len;
    }
    i = j;
    if (!ep || bufs.empty()) continue;
    // The bookkeeping comes first: once a packet is out, the answer may
    // be back before this thread runs again, and it must find the timers
    // already armed from the moment of sending.
    p.txBytes.fetch_add(bytes, std::memory_order_relaxed);
    onAuthenticatedSent(p);
    onTraversal(p);
    onDataSent(p);
    for (std::size_t k = 0; k < bufs.size(); k += max) {
      std::span<const std::span<const std::uint8_t>> chunk(bufs.data() + k, std::min(max, bufs.size() - k));
      (void)bind->Send(chunk, ep);
    }
  }
}

void Device::Impl::stageLocked(Peer& p, std::span<const std::uint8_t> packet) {
  p.resting = false;  // data for the peer: worth trying again
  if (p.staged.size() >= MaxStagedPackets) p.staged.pop_front();
  p.staged.emplace_back(packet.begin(), packet.end());
}

void Device::Impl::sendStagedOrKeepalive(const PeerPtr& p, bool keepalive) {
  std::deque<std::vector<std::uint8_t>> packets;
  KeypairPtr kp;
  EndpointPtr ep;
  MonoTime t = now();
  {
    task::MutexLock lock(p->mu);
    if (p->removed) return;
    if (keepalive && p->staged.empty()) p->staged.emplace_back();
    if (p->staged.empty()) return;
    kp = p->current;
    if (!usable(kp, t) || kp->sendNonce.load() + p->staged.size() >= RejectAfterMessages) kp.reset();
    if (kp) {
      packets.swap(p->staged);
      ep = p->endpoint;
    } else if (awaitingConfirmation(*p, t)) {
      return;  // staged until the initiator's first packet
    }
  }
  if (!kp) {
    sendInitiation(p, false);
    return;
  }
  if (!ep) return;
  thread_local std::vector<std::uint8_t> scratch;
  std::vector<std::span<const std::uint8_t>> bufs;
  std::vector<std::size_t> offsets;
  scratch.clear();
  bool data = false;
  for (auto& pkt : packets) {
    std::size_t padded = (pkt.size() + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple;
    if (padded > mtu) padded = std::max(pkt.size(), mtu);
    std::size_t at = scratch.size();
    scratch.resize(at + TransportHeaderSize + padded + TagSize, 0);
    std::uint8_t* m = scratch.data() + at;
    if (!pkt.empty()) std::memcpy(m + TransportHeaderSize, pkt.data(), pkt.size());
    std::uint64_t nonce = kp->sendNonce.fetch_add(1);
    StoreLE32(m, MessageTransport);
    StoreLE32(m + 4, kp->remoteIndex);
    StoreLE64(m + 8, nonce);
    Seal(kp->send, nonce, {m + TransportHeaderSize, padded}, {}, m + TransportHeaderSize);
    offsets.push_back(at);
    data = data || !pkt.empty();
  }
  offsets.push_back(scratch.size());
  for (std::size_t i = 0; i + 1 < offsets.size(); i++) bufs.emplace_back(scratch.data() + offsets[i], offsets[i + 1] - offsets[i]);
  // Timers first, as in sender().
  p->txBytes.fetch_add(scratch.size(), std::memory_order_relaxed);
  onAuthenticatedSent(*p);
  onTraversal(*p);
  if (data) onDataSent(*p);
  std::size_t max = std::max<std::size_t>(1, bind->BatchSize());
  for (std::size_t k = 0; k < bufs.size(); k += max) {
    std::span<const std::span<const std::uint8_t>> chunk(bufs.data() + k, std::min(max, bufs.size() - k));
    (void)bind->Send(chunk, ep);
  }
}

// ---- inbound ----

void Device::Impl::receiver(ReceiveFunc fn) {
  NameThread("wg-receive");
  for (;;) {
    Batch* b = takeFree(in);
    if (!b) return;
    auto n = fn(b->slots, b->sizes, b->eps);
    if (!n) {
      putFree(in, b);
      if (closed || n.error().Is(ErrBindClosed)) return;
      log.verbose("failed to receive packet: {}", n.error());
      continue;
    }
    classify(*b, *n, nullptr);
    if (b->elems.empty()) {
      putFree(in, b);
    } else {
      submit(in, b, Direction::kInbound, *n < b->slots.size() ? Backlog::kDrained : Backlog::kMore);
    }
  }
}

void Device::Impl::classify(Batch& b, std::size_t n, std::vector<HandshakeItem>* sync) {
  MonoTime t = now();
  thread_local std::vector<HandshakeItem> handshakes;
  std::vector<HandshakeItem>& hs = sync ? *sync : handshakes;
  hs.clear();
  {
    task::ReaderLock lock(indexMu);
    const Endpoint* lastEp = nullptr;  // alive in b.eps or b.elems until the end
    for (std::size_t i = 0; i < n; i++) {
      const std::uint8_t* p = b.slots[i].data();
      std::size_t len = b.sizes[i];
      if (len < 4) continue;
      std::uint32_t type = LoadLE32(p);
      if ((type == MessageInitiation && len == InitiationSize) || (type == MessageResponse && len == ResponseSize) ||
          (type == MessageCookieReply && len == CookieReplySize)) {
        HandshakeItem& item = hs.emplace_back();
        std::memcpy(item.data.data(), p, len);
        item.len = len;
        item.from = std::move(b.eps[i]);
        continue;
      }
      if (type != MessageTransport || len < MinTransportSize) continue;
      auto it = indices.find(LoadLE32(p + 4));
      if (it == indices.end() || !it->second.kp || !usable(it->second.kp, t)) continue;
      // A packet from the same endpoint as the one before it in its session
      // leaves the endpoint here: the reference is let go on this thread,
      // not by whichever thread finishes the batch.
      const Endpoint* here = b.eps[i].get();
      bool sameEp = !b.elems.empty() && b.elems.back().kp == it->second.kp.get() && here == lastEp;
      lastEp = here;
      b.Add(Elem{b.slots[i].data(), len, nullptr, LoadLE64(p + 8), sameEp ? nullptr : std::move(b.eps[i]), false},
            it->second.kp);
    }
  }
  for (std::size_t i = 0; i < n; i++) b.eps[i].reset();
  if (sync || hs.empty()) return;
  task::MutexLock lock(hsMu);
  for (auto& item : hs) {
    if (hsQueue.size() >= HandshakeQueueSize) break;
    hsQueue.push_back(std::move(item));
  }
  hsCv.NotifyOne();
  hs.clear();
}

void Device::Impl::open(Batch& b) {
  for (auto& e : b.elems) {
    std::uint8_t* pkt = e.buf + TransportHeaderSize;
    e.ok = Open(e.kp->recv, e.counter, {pkt, e.len - TransportHeaderSize}, {}, pkt);
  }
}

// Consecutive packets of one session form a run: the replay window, the
// peer's lock, its counters and its timers are taken once per run.
void Device::Impl::finishInbound(Batch& b) {
  thread_local std::vector<std::span<std::uint8_t>> toTun;
  thread_local std::vector<PeerPtr> flush, handshakes;
  toTun.clear();
  flush.clear();
  handshakes.clear();
  MonoTime t = now();
  auto& el = b.elems;
  {
    task::ReaderLock lock(allowedMu);
    LastLookup lookup(allowed);
    for (std::size_t i = 0, j = 0; i < el.size(); i = j) {
      Keypair& kp = *el[i].kp;
      j = i + 1;
      while (j < el.size() && el[j].kp == &kp) j++;
      std::size_t accepted = 0, data = 0;
      std::uint64_t bytes = 0;
      // A packet without an endpoint came from the one before it.
      const EndpointPtr* ep = nullptr;
      const EndpointPtr* from = nullptr;  // of the last packet accepted
      {
        task::MutexLock rlock(kp.replayMu);
        for (std::size_t k = i; k < j; k++) {
          Elem& e = el[k];
          if (e.ep) ep = &e.ep;
          e.ok = e.ok && kp.replay.Accept(e.counter, RejectAfterMessages);
          if (!e.ok) continue;
          accepted++;
          bytes += e.len;
          if (e.len > MinTransportSize) data++;
          from = ep;
        }
      }
      if (accepted == 0) continue;
      Peer& p = *kp.peer;
      bool confirmed = false;
      {
        task::MutexLock plock(p.mu);
        if (p.removed) continue;
        if (p.next.get() == &kp) {
          // The initiator used the new session: it becomes the current one.
          dropKeypair(p.previous);
          p.previous = std::move(p.current);
          p.current = std::move(p.next);
          confirmed = true;
        }
        // Roaming: the peer is where its last authenticated packet came from.
        if (from && p.endpoint != *from) p.endpoint = *from;
        p.resting = false;
      }
      if (confirmed) {
        onHandshakeComplete(p);
        if (auto sp = p.self.lock()) flush.push_back(sp);
      }
      p.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
      onAuthenticatedReceived(p);
      onTraversal(p);
      if (kp.initiator && t - kp.created >= RejectAfterTime - KeepaliveTimeout - RekeyTimeout &&
          !kp.lastMinuteHandshake.exchange(true)) {
        if (auto sp = p.self.lock()) handshakes.push_back(sp);
      }
      // A second packet of data while the keepalive is pending asks for
      // another one, as it would one packet at a time.
      for (std::size_t k = 0; k < std::min<std::size_t>(data, 2); k++) onDataReceived(p);
      for (std::size_t k = i; k < j; k++) {
        Elem& e = el[k];
        if (!e.ok || e.len <= MinTransportSize) continue;  // keepalives carry nothing
        std::size_t ipLen = 0;
        netaddr::Addr src = sourceOf(e.buf + TransportHeaderSize, e.len - MinTransportSize, ipLen);
        if (!src.IsValid() || lookup(src) != &p) continue;
        toTun.emplace_back(e.buf, TransportHeaderSize + ipLen);
      }
    }
  }
  if (!toTun.empty()) {
    if (auto r = tun->Write(toTun, TransportHeaderSize); !r && !closed) log.errorf("failed to write packets to TUN device: {}", r.error());
  }
  for (auto& p : flush) sendStagedOrKeepalive(p, false);
  for (auto& p : handshakes) sendInitiation(p, false);
  // The thread may serve another device next: it keeps no peer alive.
  flush.clear();
  handshakes.clear();
}

void Device::ReceiveSync(std::span<const std::uint8_t> datagram, const EndpointPtr& from) {
  Datagram one[] = {{datagram, from}};
  ReceiveSync(one);
}

void Device::ReceiveSync(std::span<const Datagram> datagrams) {
  Impl& d = *impl_;
  Batch b;
  b.storage.assign(d.inSlotSize * datagrams.size(), 0);
  for (std::size_t i = 0; i < datagrams.size(); i++) {
    std::uint8_t* slot = b.storage.data() + i * d.inSlotSize;
    std::size_t len = std::min(datagrams[i].data.size(), d.inSlotSize);
    if (len > 0) std::memcpy(slot, datagrams[i].data.data(), len);
    b.slots.emplace_back(slot, d.inSlotSize);
    b.sizes.push_back(len);
    b.eps.push_back(datagrams[i].from);
  }
  std::vector<HandshakeItem> hs;
  d.classify(b, datagrams.size(), &hs);
  for (auto& item : hs) d.handleHandshake(item, d.isUnderLoad());
  d.open(b);
  d.finishInbound(b);
}

}  // namespace qm::wg
