// The framed byte stream of a remote terminal session, spoken in both
// directions between this machine and the coordination server: a 1-byte
// type, a 4-byte big-endian payload length (at most 64 KiB) and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"

namespace qm::terminal {

enum class FrameType : std::uint8_t {
  Start = 1,      // server to machine, first: JSON Start
  Data = 2,       // both ways: raw terminal bytes
  Resize = 3,     // server to machine: columns and rows, 16-bit big-endian each
  Exit = 4,       // machine to server: JSON Exit
  Keepalive = 5,  // machine to server, empty
};

inline constexpr std::size_t kHeadSize = 5;
inline constexpr std::size_t kMaxPayload = 65536;

// A payload over kMaxPayload, written or read.
extern const errors::Error ErrFrameTooLarge;  // "terminal: frame too large"

// The first frame's payload: whose shell and how large a window.
struct Start {
  std::string user;
  int cols = 0;
  int rows = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("user", &Start::user), jsonx::Field("cols", &Start::cols),
                           jsonx::Field("rows", &Start::rows));
  }
};

// The last frame's payload: the shell's exit status, -1 when it did not run
// or was killed, and why.
struct Exit {
  int code = 0;
  std::string error;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("code", &Exit::code), jsonx::Field("error", &Exit::error, jsonx::OmitEmpty));
  }
};

// One frame read; the payload points into the reader's reuse buffer and
// stays valid until the next read with it.
struct Frame {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> payload;
};

// A byte source that gives at least one byte per call, netio::EndOfStream at
// the end; and a sink that takes all bytes given.
using ByteReader = std::function<errors::Expected<std::size_t>(std::span<std::uint8_t>)>;
using ByteWriter = std::function<errors::Expected<void>(std::span<const std::uint8_t>)>;

// Head and payload in one write; nothing is written for a payload that is
// too large.
errors::Expected<void> WriteFrame(const ByteWriter& w, std::uint8_t type, std::span<const std::uint8_t> payload);
// Reads one whole frame into buf (grown when too small). A stream that ends
// between frames gives netio::EndOfStream, one that ends inside a frame
// "unexpected EOF"; a length over kMaxPayload leaves the stream unusable.
errors::Expected<Frame> ReadFrame(const ByteReader& r, std::vector<std::uint8_t>& buf);

// The head and payload as one buffer (what WriteFrame sends).
errors::Expected<std::vector<std::uint8_t>> EncodeFrame(std::uint8_t type, std::span<const std::uint8_t> payload);

// The payload of a resize frame, and its reading: exactly 4 bytes.
std::vector<std::uint8_t> ResizePayload(std::uint16_t cols, std::uint16_t rows);
bool ParseResize(std::span<const std::uint8_t> payload, std::uint16_t& cols, std::uint16_t& rows);

// Whether a start frame's account name may be opened: a letter or
// underscore, then at most 31 letters, digits, "_", "." or "-", then an
// optional "$".
bool ValidAccountName(std::string_view name);

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qm::terminal
