// The drop request's head: the input is split at the first newline into the
// name header and the Content-Length header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drop/drop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  qm::netio::Request head;
  head.method = "POST";
  head.target = "/drop/v0";
  head.remoteAddr = "100.64.0.2:5555";
  head.headers.push_back({"X-Drop-Name", std::string(in.substr(0, nl))});
  if (nl != std::string_view::npos) head.headers.push_back({"Content-Length", std::string(in.substr(nl + 1))});
  auto d = qm::drop::ParseDropRequest(head, qm::drop::kMaxDropBytes);
  if (d) {
    // A cleaned name is never a path, never hidden, never too long.
    if (d->name.empty() || d->name.find('/') != std::string::npos || d->name.front() == '.' || d->name.size() > 201) {
      __builtin_trap();
    }
    for (unsigned char c : d->name) {
      if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  return 0;
}
