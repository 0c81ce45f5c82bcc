// The frame reader on arbitrary bytes: every frame it accepts must come out
// of the writer as the same bytes, and nothing it reads may be larger than
// the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "internal/netio/stream.h"
#include "internal/jsonx/jsonx.h"
#include "internal/terminal/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  std::size_t pos = 0;
  terminal::ByteReader r = [&](std::span<std::uint8_t> out) -> errors::Expected<std::size_t> {
    if (pos == size) return errors::Fail(netio::EndOfStream);
    // Uneven reads, as a socket gives them.
    std::size_t n = std::min(out.size(), size - pos);
    n = std::min<std::size_t>(n, 1 + (pos % 7));
    std::memcpy(out.data(), data + pos, n);
    pos += n;
    return n;
  };
  std::vector<std::uint8_t> buf;
  for (;;) {
    const std::size_t start = pos;
    auto f = terminal::ReadFrame(r, buf);
    if (!f) break;
    if (f->payload.size() > terminal::kMaxPayload) __builtin_trap();
    auto again = terminal::EncodeFrame(f->type, f->payload);
    if (!again || again->size() != pos - start || std::memcmp(again->data(), data + start, again->size()) != 0) {
      __builtin_trap();
    }
    std::uint16_t c = 0, rws = 0;
    if (terminal::ParseResize(f->payload, c, rws) && terminal::ResizePayload(c, rws) != std::vector<std::uint8_t>(f->payload.begin(), f->payload.end())) {
      __builtin_trap();
    }
    terminal::Start s;
    (void)jsonx::Unmarshal(std::string_view(reinterpret_cast<const char*>(f->payload.data()), f->payload.size()), s);
    (void)terminal::ValidAccountName(s.user);
  }
  return 0;
}
