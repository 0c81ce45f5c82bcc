// The clipboard message one machine posts to another's peer port
// ("POST /clip/v0"): a text or a PNG image, when it was copied and when it
// was sent, both by the sender's clock in Unix milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"

namespace qm::drop {

using jsonx::Bytes;

// The path of the clipboard route and the peer port of both routes.
inline constexpr std::string_view kClipPath = "/clip/v0";
inline constexpr std::uint16_t kPeerPort = 41115;
// The most bytes a receiver reads of a message: an image of 10 MiB in
// base64 and a full text, with room for the JSON around them.
inline constexpr std::size_t kMaxClipBody = 14046548;

struct ClipMsg {
  std::string text;
  Bytes image;  // PNG
  std::int64_t at = 0;
  std::int64_t sent = 0;

  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("text", &ClipMsg::text), Field("image", &ClipMsg::image, jsonx::OmitEmpty),
                           Field("at", &ClipMsg::at), Field("sent", &ClipMsg::sent, jsonx::OmitEmpty));
  }
};

errors::Expected<std::string> EncodeClipMsg(const ClipMsg& m);
// A body of the wrong shape (a member of the wrong type, an image that is
// not base64) is an error.
errors::Expected<ClipMsg> DecodeClipMsg(std::string_view body);

// Whether the bytes begin with a PNG header: the signature and an image
// header chunk of a non-empty image.
bool IsPNG(std::string_view data);
bool IsPNG(const Bytes& data);

// The copy's time on the receiver's clock: it keeps the age it had on the
// sender when it left; now when the message's times can't tell.
std::int64_t LocalTime(const ClipMsg& m, std::int64_t nowMillis);

}  // namespace qm::drop
