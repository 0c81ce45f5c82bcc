// Fuzz target for the NAT-PMP and PCP answer tests and decoders, which run
// on whatever a router (or anyone who reaches the socket) sends.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/portmapper/impl.h"

using namespace qm::portmapper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && 24 + i < size; i++) nonce[i] = data[24 + i];
  if (acceptsPMPExternal(in)) {
    if (auto r = parsePMPExternal(in); r && !r->otherVersion && !r->external.Is4()) std::abort();
  }
  if (acceptsPMPMap(in, 41642)) {
    if (size < 4 || in[0] != 0 || in[1] != 129) std::abort();
    if (auto r = parsePMPMap(in, false); r && (r->port == 0 || r->life == 0)) std::abort();
    (void)parsePMPMap(in, true);
  }
  if (acceptsPCPMap(in, nonce)) {
    if (auto r = parsePCPMap(in, false)) {
      if (!r->external.addr().Is4() || r->external.port() == 0 || r->life == 0) std::abort();
    }
    (void)parsePCPMap(in, true);
  }
  return 0;
}
