// Fuzz target for the relay's frame and datagram decoders: the input is read
// as a stream of frames (as the client reads a connection) and, in slices,
// as datagrams of the UDP path and welcome bodies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "internal/relay/frame.h"
#include "internal/relay/frameio.h"

namespace {

// The input as a byte stream, handed out in small pieces.
class MemoryStream : public qm::netio::Stream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> d) : d_(d) {}
  qm::errors::Expected<std::size_t> Read(const qm::task::Context&, std::span<std::uint8_t> buf) override {
    if (off_ == d_.size()) return qm::errors::Fail(qm::netio::EndOfStream);
    std::size_t n = std::min({buf.size(), d_.size() - off_, std::size_t{1} + d_[off_] % 97});
    std::memcpy(buf.data(), d_.data() + off_, n);
    off_ += n;
    return n;
  }
  qm::errors::Expected<void> Write(const qm::task::Context&, std::span<const std::uint8_t>) override { return {}; }
  void Close() override {}

 private:
  std::span<const std::uint8_t> d_;
  std::size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::relay;
  std::span<const std::uint8_t> in(data, size);

  MemoryStream s(in);
  FrameReader r(s);
  std::vector<std::uint8_t> body;
  qm::task::Context ctx;
  for (;;) {
    auto h = r.Read(ctx, body);
    if (!h) break;
    if (h->length != body.size() || body.size() > kMaxBody) __builtin_trap();
    Incoming f = ParseIncoming(h->type, body);
    if (f.kind == Incoming::Deliver && f.frame.Packet.size() + kKeyLen > body.size()) __builtin_trap();
    if (auto o = ParseUDPOffer(body); o && body.size() != kUDPOfferLen) __builtin_trap();
  }

  for (std::size_t off = 0; off < size; off += 1 + data[off] % 64) {
    auto d = in.subspan(off);
    ClientDatagram c = ParseClientDatagram(d);
    if (c.kind == ClientDatagram::Deliver && c.frame.Packet.size() + 1 + kKeyLen > d.size()) __builtin_trap();
    ServerDatagram sd = ParseServerDatagram(d);
    if (sd.kind == ServerDatagram::Send && sd.packet.size() > kMaxUDPPacket) __builtin_trap();
  }
  return 0;
}
