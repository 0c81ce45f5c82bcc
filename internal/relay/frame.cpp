#include "internal/relay/frame.h"

#include <algorithm>
#include <string>

namespace qm::relay {

const errors::Error ErrFrameTooLarge("relay: frame too large");

namespace {

std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

Key keyAt(const std::uint8_t* p) {
  Key k;
  std::copy_n(p, kKeyLen, k.begin());
  return k;
}

}  // namespace

errors::Expected<FrameHeader> ParseHeader(std::span<const std::uint8_t, kHeaderLen> b) {
  FrameHeader h;
  h.type = b[0];
  h.length = std::uint32_t(b[1]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 8 | b[4];
  if (h.length > kMaxBody) return errors::Fail(ErrFrameTooLarge);
  return h;
}

errors::Expected<void> AppendFrame(std::vector<std::uint8_t>& out, FrameType type,
                                   std::initializer_list<std::span<const std::uint8_t>> parts) {
  out.clear();
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  if (n > kMaxBody) return errors::Fail(ErrFrameTooLarge);
  out.reserve(kHeaderLen + n);
  out.push_back(static_cast<std::uint8_t>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return {};
}

errors::Expected<std::vector<std::uint8_t>> EncodeFrame(FrameType type,
                                                        std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  if (auto r = AppendFrame(out, type, parts); !r) return errors::Fail(r.error());
  return out;
}

std::optional<UDPOffer> ParseUDPOffer(std::span<const std::uint8_t> body) {
  if (body.size() != kUDPOfferLen || body[0] != 0x01) return std::nullopt;
  UDPOffer o;
  o.port = static_cast<std::uint16_t>(body[1] << 8 | body[2]);
  std::copy_n(body.begin() + 3, o.sid.size(), o.sid.begin());
  return o;
}

std::array<std::uint8_t, kUDPOfferLen> EncodeUDPOffer(const UDPOffer& offer) {
  std::array<std::uint8_t, kUDPOfferLen> b{};
  b[0] = 0x01;
  b[1] = static_cast<std::uint8_t>(offer.port >> 8);
  b[2] = static_cast<std::uint8_t>(offer.port);
  std::copy(offer.sid.begin(), offer.sid.end(), b.begin() + 3);
  return b;
}

Incoming ParseIncoming(std::uint8_t type, std::span<const std::uint8_t> body) {
  Incoming in;
  switch (static_cast<FrameType>(type)) {
    case FrameType::Error:
      in.kind = Incoming::Fail;
      in.failure =
          errors::Errorf("relay: {}", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      break;
    case FrameType::Receive:
      if (body.size() < kKeyLen) {
        in.kind = Incoming::Fail;
        in.failure = errors::Errorf("relay: short packet frame");
        break;
      }
      in.kind = Incoming::Deliver;
      in.frame.Src = keyAt(body.data());
      in.frame.Packet.assign(body.begin() + kKeyLen, body.end());
      break;
    case FrameType::PeerGone:
      if (body.size() == kKeyLen) {
        in.kind = Incoming::Deliver;
        in.frame.Src = keyAt(body.data());
        in.frame.PeerGone = true;
      }
      break;
    default:
      break;
  }
  return in;
}

std::array<std::uint8_t, kBindPingLen> EncodeBindPing(const SessionID& sid, std::uint64_t nonce) {
  std::array<std::uint8_t, kBindPingLen> b{};
  b[0] = static_cast<std::uint8_t>(DatagramType::BindPing);
  std::copy(sid.begin(), sid.end(), b.begin() + 1);
  putU64(b.data() + 17, nonce);
  return b;
}

std::array<std::uint8_t, kBindPongLen> EncodeBindPong(std::uint64_t nonce) {
  std::array<std::uint8_t, kBindPongLen> b{};
  b[0] = static_cast<std::uint8_t>(DatagramType::BindPong);
  putU64(b.data() + 1, nonce);
  return b;
}

void EncodeUDPSend(std::vector<std::uint8_t>& out, const SessionID& sid, const Key& dst,
                   std::span<const std::uint8_t> pkt) {
  out.clear();
  out.reserve(kUDPSendHeaderLen + pkt.size());
  out.push_back(static_cast<std::uint8_t>(DatagramType::Send));
  out.insert(out.end(), sid.begin(), sid.end());
  out.insert(out.end(), dst.begin(), dst.end());
  out.insert(out.end(), pkt.begin(), pkt.end());
}

std::vector<std::uint8_t> EncodeUDPReceive(const Key& src, std::span<const std::uint8_t> pkt) {
  std::vector<std::uint8_t> out;
  out.reserve(kUDPReceiveHeaderLen + pkt.size());
  out.push_back(static_cast<std::uint8_t>(DatagramType::Receive));
  out.insert(out.end(), src.begin(), src.end());
  out.insert(out.end(), pkt.begin(), pkt.end());
  return out;
}

std::array<std::uint8_t, 1 + kKeyLen> EncodeUDPPeerGone(const Key& key) {
  std::array<std::uint8_t, 1 + kKeyLen> b{};
  b[0] = static_cast<std::uint8_t>(DatagramType::PeerGone);
  std::copy(key.begin(), key.end(), b.begin() + 1);
  return b;
}

ClientDatagram ParseClientDatagram(std::span<const std::uint8_t> d) {
  ClientDatagram out;
  if (d.empty()) return out;
  switch (static_cast<DatagramType>(d[0])) {
    case DatagramType::BindPong:
      if (d.size() == kBindPongLen) {
        out.kind = ClientDatagram::Pong;
        out.nonce = getU64(d.data() + 1);
      }
      break;
    case DatagramType::Receive:
      if (d.size() >= kUDPReceiveHeaderLen) {
        out.kind = ClientDatagram::Deliver;
        out.frame.Src = keyAt(d.data() + 1);
        out.frame.Packet.assign(d.begin() + kUDPReceiveHeaderLen, d.end());
      }
      break;
    case DatagramType::PeerGone:
      if (d.size() == 1 + kKeyLen) {
        out.kind = ClientDatagram::Deliver;
        out.frame.Src = keyAt(d.data() + 1);
        out.frame.PeerGone = true;
      }
      break;
    default:
      break;
  }
  return out;
}

ServerDatagram ParseServerDatagram(std::span<const std::uint8_t> d) {
  ServerDatagram out;
  if (d.empty()) return out;
  switch (static_cast<DatagramType>(d[0])) {
    case DatagramType::BindPing:
      if (d.size() == kBindPingLen) {
        out.kind = ServerDatagram::Ping;
        std::copy_n(d.begin() + 1, out.sid.size(), out.sid.begin());
        out.nonce = getU64(d.data() + 17);
      }
      break;
    case DatagramType::Send:
      if (d.size() >= kUDPSendHeaderLen && d.size() - kUDPSendHeaderLen <= kMaxUDPPacket) {
        out.kind = ServerDatagram::Send;
        std::copy_n(d.begin() + 1, out.sid.size(), out.sid.begin());
        out.dst = keyAt(d.data() + 17);
        out.packet = d.subspan(kUDPSendHeaderLen);
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace qm::relay
