// Fuzz target for STUN recognition and Binding response parsing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  bool is = qm::stun::Is(in);
  qm::stun::TxID tx;
  auto r = qm::stun::ParseResponse(in, tx);
  if (r) {
    if (!is || data[0] != 0x01 || data[1] != 0x01 || !r->IsValid()) std::abort();
    if (std::memcmp(tx.data(), data + 8, tx.size()) != 0) std::abort();
    if (r->addr().Is4In6()) std::abort();
  }
  return 0;
}
