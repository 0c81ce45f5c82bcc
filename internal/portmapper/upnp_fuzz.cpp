// Fuzz target for the UPnP readers: device descriptions, SOAP answers and
// SSDP answers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/portmapper/impl.h"

using namespace qm::portmapper;

namespace {

std::size_t count(const upnpDevice& d, int depth) {
  if (depth > kMaxDeviceDepth) std::abort();
  std::size_t n = d.Services.size();
  for (const auto& s : d.Devices) n += count(s, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = parseDescription(in)) (void)count(r->Device, 0);
  for (const auto& [k, v] : xmlValues(in)) {
    if (k.empty() || v.empty() || k.find(':') != k.npos) std::abort();
  }
  if (auto loc = ssdpLocation(in, qm::netaddr::Addr::V4(192, 168, 1, 1))) {
    if (!sameHost(*loc, qm::netaddr::Addr::V4(192, 168, 1, 1))) std::abort();
  }
  return 0;
}
