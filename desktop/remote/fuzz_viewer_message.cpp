// Viewer messages arrive from another machine: decoding must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/remote/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ev = qm::remote::DecodeViewerMessage(in)) {
    (void)qm::remote::IsInput(qm::remote::OpOf(ev->t));
  }
  (void)qm::remote::DecodeSourceCommand(in);
  return 0;
}
