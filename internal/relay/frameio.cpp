#include "internal/relay/frameio.h"

#include <algorithm>
#include <cstring>

namespace qm::relay {

errors::Expected<FrameHeader> FrameReader::Read(const task::Context& ctx, std::vector<std::uint8_t>& body) {
  std::array<std::uint8_t, kHeaderLen> head{};
  if (auto r = readFull(ctx, head); !r) return errors::Fail(r.error());
  auto h = ParseHeader(head);
  if (!h) return h;
  body.resize(h->length);
  if (auto r = readFull(ctx, body); !r) return errors::Fail(r.error());
  return h;
}

errors::Expected<void> FrameReader::readFull(const task::Context& ctx, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (start_ < end_) {
      std::size_t n = std::min(end_ - start_, out.size() - got);
      std::memcpy(out.data() + got, buf_.data() + start_, n);
      start_ += n;
      got += n;
      continue;
    }
    std::size_t want = out.size() - got;
    if (want >= buf_.size()) {
      // Large remainders go straight into the destination.
      auto n = s_.Read(ctx, out.subspan(got));
      if (!n) return errors::Fail(n.error());
      if (*n == 0) return errors::Fail(netio::EndOfStream);
      got += *n;
      continue;
    }
    auto n = s_.Read(ctx, buf_);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return errors::Fail(netio::EndOfStream);
    start_ = 0;
    end_ = *n;
  }
  return {};
}

}  // namespace qm::relay
