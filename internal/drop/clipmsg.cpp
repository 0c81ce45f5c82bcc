#include "internal/drop/clipmsg.h"

#include <cstring>

#include "internal/jsonx/jsonx.h"

namespace qm::drop {

errors::Expected<std::string> EncodeClipMsg(const ClipMsg& m) { return jsonx::Marshal(m); }

errors::Expected<ClipMsg> DecodeClipMsg(std::string_view body) {
  ClipMsg m;
  if (auto r = jsonx::Unmarshal(body, m); !r) return std::unexpected(r.error());
  return m;
}

bool IsPNG(std::string_view d) {
  static constexpr unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the first chunk: length 13, "IHDR", width and height.
  if (d.size() < 8 + 8 + 13) return false;
  if (std::memcmp(d.data(), sig, 8) != 0) return false;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(d[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(d[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(d[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(d[at + 3]));
  };
  if (be32(8) != 13 || d.substr(12, 4) != "IHDR") return false;
  return be32(16) != 0 && be32(20) != 0;
}

bool IsPNG(const Bytes& data) {
  return IsPNG(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::int64_t LocalTime(const ClipMsg& m, std::int64_t now) {
  if (m.sent > 0 && m.at > 0 && m.sent >= m.at) return now - (m.sent - m.at);
  return now;
}

}  // namespace qm::drop
