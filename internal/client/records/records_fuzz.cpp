// Decodes arbitrary bytes as the node's state, a map response and a status
// record. Nothing may throw or crash, and whatever decodes must encode and
// decode again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/client/records/state.h"

namespace {

template <class T>
void roundTrip(std::string_view data) {
  T v;
  if (!qm::jsonx::Unmarshal(data, v)) return;
  auto text = qm::jsonx::Marshal(v);
  if (!text) std::abort();
  T again;
  if (!qm::jsonx::Unmarshal(*text, again) || !(again == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<qm::client::State>(text);
  roundTrip<qm::client::mapResponse>(text);
  roundTrip<qm::client::Status>(text);
  return 0;
}
