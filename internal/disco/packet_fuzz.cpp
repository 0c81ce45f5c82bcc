// Fuzz target for the disco decoder. The first byte picks the input's role:
// even, a received datagram opened with a fixed key pair; odd, a plaintext
// message body, which must survive encoding, sealing and opening unchanged
// once it decodes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/disco/disco.h"
#include "internal/jsonx/base64.h"
#include "internal/wgkey/wgkey.h"

namespace {

using namespace qm;

struct Pair {
  disco::Key self;
  disco::Shared shared;
};

// The fixed private keys are 32 bytes of 0x11 (this side) and 0x22 (the
// peer); seed packets are sealed by the peer for this side.
const Pair& pair() {
  static const Pair p = [] {
    std::array<std::uint8_t, 32> a, b;
    a.fill(0x11);
    b.fill(0x22);
    Pair r{*disco::ParsePrivate(jsonx::EncodeBase64(a)), {}};
    disco::Key peer = *disco::ParsePrivate(jsonx::EncodeBase64(b));
    r.shared = *r.self.Shared(peer.Public());
    return r;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const Pair& p = pair();
  if (data[0] % 2 == 0) {
    if (disco::Looks(in)) (void)disco::Sender(in);
    auto m = disco::Open(p.shared, in);
    if (m && !disco::Looks(in)) std::abort();
    return 0;
  }
  auto m = disco::Decode(in);
  if (!m) return 0;
  auto again = disco::Decode(disco::Encode(*m));
  if (!again || *again != *m) std::abort();
  auto pkt = disco::Seal(p.shared, p.self.Public(), *m);
  if (!pkt) std::abort();
  auto opened = disco::Open(p.shared, *pkt);
  if (!opened || *opened != *m) std::abort();
  return 0;
}
