// The approver's records: the signature that carries a human's approval and
// the approver's public key. Byte members travel as standard base64.
#pragma once

#include <string>
#include <tuple>

#include "internal/jsonx/field.h"

namespace qm::approver {

struct Signature {
  std::string format;
  jsonx::Bytes authenticatorData;
  jsonx::Bytes clientDataJson;
  jsonx::Bytes signature;
  bool operator==(const Signature&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("format", &Signature::format),
                           Field("authenticatorData", &Signature::authenticatorData, OmitEmpty),
                           Field("clientDataJson", &Signature::clientDataJson, OmitEmpty),
                           Field("signature", &Signature::signature));
  }
};

struct Key {
  jsonx::Bytes publicKey;
  std::string format;
  bool operator==(const Key&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("publicKey", &Key::publicKey), Field("format", &Key::format));
  }
};

// The key record for the given public key bytes and format.
Key MakeKey(jsonx::Bytes publicKey, std::string format);

}  // namespace qm::approver
