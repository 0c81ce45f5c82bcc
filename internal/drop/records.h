// The records of the shared clipboard and file drops that the service and
// the coordination server exchange.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/jsonx/field.h"

namespace qm::drop {

// A copy made on the dashboard.
struct WebClip {
  std::string text;
  jsonx::Bytes image;
  std::int64_t at = 0;  // Unix milliseconds
  bool operator==(const WebClip&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("text", &WebClip::text), Field("image", &WebClip::image, OmitEmpty),
                           Field("at", &WebClip::at));
  }
};

// A file received from one of the user's machines, as reported.
struct DropReport {
  std::string from;
  std::string name;
  std::int64_t size = 0;
  bool operator==(const DropReport&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("from", &DropReport::from), Field("name", &DropReport::name),
                           Field("size", &DropReport::size));
  }
};

}  // namespace qm::drop
