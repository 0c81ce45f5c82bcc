#include "internal/disco/disco.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "internal/disco/crypto.h"

namespace qm::disco {

namespace {

constexpr std::size_t kEntryLen = 18;
constexpr std::size_t kRangeLen = 4;

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// 16 address bytes (IPv4 in its IPv4-mapped form; nothing as zeros) and the
// port.
void putEndpoint(std::vector<std::uint8_t>& out, const netaddr::AddrPort& ap) {
  if (ap.addr().IsValid()) {
    const auto& b = ap.addr().As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.insert(out.end(), 16, 0);
  }
  putU16(out, ap.port());
}

netaddr::AddrPort getEndpoint(const std::uint8_t* p) {
  std::array<std::uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return netaddr::AddrPort(netaddr::Addr::From16(a).Unmap(), getU16(p + 16));
}

// The random bytes of one thread; those from `at` on are still unused.
struct randomPool {
  static constexpr std::size_t kSize = 4096;
  std::array<std::uint8_t, kSize> buf;
  std::size_t at = kSize;
};

randomPool& threadPool() {
  thread_local randomPool pool;
  return pool;
}

// In a child made by fork only the forking thread lives on: its buffer,
// which the parent draws from as well, is emptied there.
void forgetAfterFork() { threadPool().at = randomPool::kSize; }

// Appends the plaintext body of m to out.
void encodeTo(const Message& m, std::vector<std::uint8_t>& out) {
  out.push_back(m.type);
  switch (m.type) {
    case kPing:
      out.insert(out.end(), m.txid.begin(), m.txid.end());
      break;
    case kPong:
      out.insert(out.end(), m.txid.begin(), m.txid.end());
      putEndpoint(out, m.addr);
      break;
    case kPunch:
    case kSprayGo: {
      std::size_t n = std::min(m.addrs.size(), kMaxEndpoints);
      out.reserve(out.size() + n * kEntryLen);
      for (std::size_t i = 0; i < n; i++) putEndpoint(out, m.addrs[i]);
      break;
    }
    case kSpray: {
      std::size_t n = std::min(m.ranges.size(), kMaxRanges);
      for (std::size_t i = 0; i < n; i++) {
        putU16(out, m.ranges[i].low);
        putU16(out, m.ranges[i].high);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool RandomBytes(std::span<std::uint8_t> b) {
  static const bool atFork = pthread_atfork(nullptr, nullptr, forgetAfterFork) == 0;
  (void)atFork;
  randomPool& pool = threadPool();
  if (b.size() > randomPool::kSize) return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1;
  if (randomPool::kSize - pool.at < b.size()) {
    if (RAND_bytes(pool.buf.data(), static_cast<int>(randomPool::kSize)) != 1) return false;
    pool.at = 0;
  }
  std::memcpy(b.data(), pool.buf.data() + pool.at, b.size());
  // Bytes handed out are not kept.
  std::memset(pool.buf.data() + pool.at, 0, b.size());
  pool.at += b.size();
  return true;
}

std::vector<std::uint8_t> Encode(const Message& m) {
  std::vector<std::uint8_t> out;
  encodeTo(m, out);
  return out;
}

errors::Expected<Message> Decode(std::span<const std::uint8_t> body) {
  if (body.empty()) return errors::Fail("disco: empty message");
  Message m;
  m.type = body[0];
  std::span<const std::uint8_t> rest = body.subspan(1);
  switch (m.type) {
    case kPing:
      if (rest.size() < 12) return errors::Fail("disco: short ping");
      std::memcpy(m.txid.data(), rest.data(), 12);
      return m;
    case kPong:
      if (rest.size() < 12 + kEntryLen) return errors::Fail("disco: short pong");
      std::memcpy(m.txid.data(), rest.data(), 12);
      m.addr = getEndpoint(rest.data() + 12);
      return m;
    case kPunch:
    case kSprayGo:
      for (; rest.size() >= kEntryLen && m.addrs.size() < kMaxEndpoints; rest = rest.subspan(kEntryLen)) {
        netaddr::AddrPort ap = getEndpoint(rest.data());
        if (ap.port() != 0) m.addrs.push_back(ap);
      }
      return m;
    case kSpray:
      for (; rest.size() >= kRangeLen && m.ranges.size() < kMaxRanges; rest = rest.subspan(kRangeLen)) {
        PortRange r{getU16(rest.data()), getU16(rest.data() + 2)};
        if (r.high >= r.low) m.ranges.push_back(r);
      }
      return m;
    default:
      return errors::Fail("disco: unknown message type");
  }
}

bool Looks(std::span<const std::uint8_t> datagram) {
  return datagram.size() > kHeaderLen && std::equal(kMagic.begin(), kMagic.end(), datagram.begin());
}

Nonce NonceOf(std::span<const std::uint8_t> packet) {
  Nonce n{};
  if (packet.size() >= kHeaderLen) std::memcpy(n.data(), packet.data() + kHeaderLen - n.size(), n.size());
  return n;
}

Public Sender(std::span<const std::uint8_t> packet) {
  Public p;
  if (packet.size() >= kMagic.size() + p.bytes.size()) {
    std::memcpy(p.bytes.data(), packet.data() + kMagic.size(), p.bytes.size());
  }
  return p;
}

errors::Expected<std::vector<std::uint8_t>> Seal(const Shared& shared, const Public& sender, const Message& m) {
  std::vector<std::uint8_t> pkt;
  if (auto r = SealTo(shared, sender, m, pkt); !r) return std::unexpected(r.error());
  return pkt;
}

errors::Expected<void> SealTo(const Shared& shared, const Public& sender, const Message& m,
                              std::vector<std::uint8_t>& out) {
  out.clear();
  if (!shared.IsValid()) return errors::Fail("disco: no sealing key");
  // Header, then the body, sealed where it lies, then its tag.
  out.resize(kHeaderLen);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), sender.bytes.data(), sender.bytes.size());
  encodeTo(m, out);
  std::size_t bodyLen = out.size() - kHeaderLen;
  out.resize(out.size() + kGCMTagLen);
  std::span<std::uint8_t, kGCMNonceLen> nonce(out.data() + kMagic.size() + 32, kGCMNonceLen);
  if (!RandomBytes(nonce)) {
    out.clear();
    return errors::Fail("disco: random source failed");
  }
  if (!GCMSealInPlace(shared.aeadKey(), nonce, std::span(out).first(kHeaderLen),
                      std::span(out).subspan(kHeaderLen, bodyLen),
                      std::span<std::uint8_t, kGCMTagLen>(out.data() + kHeaderLen + bodyLen, kGCMTagLen))) {
    out.clear();
    return errors::Fail("disco: seal failed");
  }
  return {};
}

errors::Expected<Message> Open(const Shared& shared, std::span<const std::uint8_t> packet) {
  if (!Looks(packet)) return errors::Fail("disco: not a disco packet");
  if (!shared.IsValid()) return errors::Fail("disco: bad seal");
  std::vector<std::uint8_t> body;
  body.reserve(packet.size() - kHeaderLen);
  if (!GCMOpen(shared.aeadKey(), packet.subspan<38, kGCMNonceLen>(), packet.first(kHeaderLen),
               packet.subspan(kHeaderLen), body)) {
    return errors::Fail("disco: bad seal");
  }
  return Decode(body);
}

TxID NewTxID() {
  TxID id{};
  // RAND_bytes only fails when the system's random source is unusable; an
  // all-zero id then still ties pong to ping, it is merely guessable.
  (void)RandomBytes(id);
  return id;
}

}  // namespace qm::disco
