#include "internal/terminal/frame.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/netio/stream.h"

namespace qm::terminal {

const errors::Error ErrFrameTooLarge("terminal: frame too large");

namespace {

const errors::Error errUnexpectedEOF("unexpected EOF");

// Fills all of buf; EndOfStream only when nothing at all was read.
errors::Expected<void> readFull(const ByteReader& r, std::span<std::uint8_t> buf, bool frameStarted) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r(buf.subspan(got));
    if (!n) {
      if (n.error().Is(netio::EndOfStream) && (got > 0 || frameStarted)) return errors::Fail(errUnexpectedEOF);
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

const RE2& accountPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2(R"(^[a-zA-Z_][a-zA-Z0-9_.-]{0,31}\$?$)", o);
  }();
  return re;
}

}  // namespace

errors::Expected<std::vector<std::uint8_t>> EncodeFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return errors::Fail(ErrFrameTooLarge);
  std::vector<std::uint8_t> out(kHeadSize + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = type;
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeadSize);
  return out;
}

errors::Expected<void> WriteFrame(const ByteWriter& w, std::uint8_t type, std::span<const std::uint8_t> payload) {
  auto frame = EncodeFrame(type, payload);
  if (!frame) return std::unexpected(frame.error());
  return w(*frame);
}

errors::Expected<Frame> ReadFrame(const ByteReader& r, std::vector<std::uint8_t>& buf) {
  std::uint8_t head[kHeadSize];
  if (auto h = readFull(r, head, false); !h) return std::unexpected(h.error());
  const std::uint32_t n = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                          (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
  if (n > kMaxPayload) return errors::Fail(ErrFrameTooLarge);
  if (buf.size() < n) buf.resize(n);
  std::span<std::uint8_t> payload(buf.data(), n);
  if (auto p = readFull(r, payload, true); !p) return std::unexpected(p.error());
  return Frame{head[0], payload};
}

std::vector<std::uint8_t> ResizePayload(std::uint16_t cols, std::uint16_t rows) {
  return {static_cast<std::uint8_t>(cols >> 8), static_cast<std::uint8_t>(cols), static_cast<std::uint8_t>(rows >> 8),
          static_cast<std::uint8_t>(rows)};
}

bool ParseResize(std::span<const std::uint8_t> payload, std::uint16_t& cols, std::uint16_t& rows) {
  if (payload.size() != 4) return false;
  cols = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  rows = static_cast<std::uint16_t>((payload[2] << 8) | payload[3]);
  return true;
}

bool ValidAccountName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), accountPattern());
}

}  // namespace qm::terminal
