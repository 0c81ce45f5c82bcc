// Capture-source messages: the first byte picks text ('T') or binary; the rest
// goes through classification, re-framing and the codec-string parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/remote/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool binary = data[0] != 'T';
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = qm::remote::ClassifySourceMessage(binary, rest);
  if (m.kind == qm::remote::SourceMessage::Forward) (void)qm::remote::WithStreamIndex(rest, 3);
  if (m.kind == qm::remote::SourceMessage::Video) {
    auto framed = qm::remote::MultiStreamFrame(5, rest);
    auto back = qm::remote::ParseViewerFrame(framed, true);
    if (!back || back->stream != 5 || back->payload != rest.substr(1)) __builtin_trap();
    (void)qm::remote::AvcCodecString(std::span(data + 2, size > 2 ? size - 2 : 0));
  }
  return 0;
}
