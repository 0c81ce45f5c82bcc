// The clipboard message decoder on any body a peer sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drop/clipmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = qm::drop::DecodeClipMsg(body);
  if (m) {
    (void)qm::drop::IsPNG(m->image);
    (void)qm::drop::LocalTime(*m, 1700000000000);
    auto again = qm::drop::EncodeClipMsg(*m);
    if (!again || !qm::drop::DecodeClipMsg(*again)) __builtin_trap();
  }
  return 0;
}
