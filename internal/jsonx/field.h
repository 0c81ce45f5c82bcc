// The light half of the JSON records: how a record names its members. Record
// headers include only this file; code that encodes or decodes includes
// jsonx.h.
//
//   struct Peer {
//     std::string id;
//     std::optional<clock::Time> keyExpiry;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(jsonx::Field("id", &Peer::id),
//                              jsonx::Field("keyExpiry", &Peer::keyExpiry, jsonx::OmitEmpty));
//     }
//   };
//
// Members are written in the listed order. Without a mark every member is
// written; an empty list, map or byte string then reads null, unless marked
// AlwaysList, which writes []. A std::optional<std::vector<T>> tells absent
// (null) from empty ([]) by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qm::jsonx {

enum Flag : unsigned {
  Plain = 0,
  // Left out when it holds "", false, 0, an empty list or map, an absent
  // optional, or a zero time (any type with IsZero()).
  OmitEmpty = 1u << 0,
  // Left out when zero; the same test as OmitEmpty, named for times.
  OmitZero = 1u << 1,
  // An empty list is written as [] rather than null.
  AlwaysList = 1u << 2,
};

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, unsigned flags = Plain) {
  return {name, member, flags};
}

// Byte strings travel as standard base64 with padding.
using Bytes = std::vector<std::uint8_t>;

// JSON text passed through as it stands (compact after a decode). Empty
// means absent and is written as null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

}  // namespace qm::jsonx
