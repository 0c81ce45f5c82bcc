// Decodes arbitrary bytes as the node's state, a map response and a status
// record. Nothing may throw or crash, decoding straight from the text must
// give the record and the error that decoding the parsed document gives,
// and whatever decodes must encode and decode again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/client/records/state.h"

namespace {

template <class T>
void roundTrip(std::string_view data) {
  T v;
  auto got = qm::jsonx::Unmarshal(data, v);
  T viaDoc;
  qm::errors::Expected<void> want;
  if (auto j = qm::jsonx::Parse(data); !j) want = std::unexpected(j.error());
  else want = qm::jsonx::FromJson(*j, viaDoc);
  if (got.has_value() != want.has_value() || !(v == viaDoc)) std::abort();
  if (!got && got.error().message() != want.error().message()) std::abort();
  if (!got) return;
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
