// The approver's records: the signature that carries a human's approval and
// the approver's public key. Byte members travel as standard base64. The
// service only carries signatures to the coordination server, which judges
// them; Verify is the coordination server's check (and the test server's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/errors/errors.h"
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

// Every signed text begins with this prefix (21 bytes), so that an approver
// signature can never stand for anything but an approval.
inline constexpr std::string_view kMessagePrefix = "quillmere-approve-v1:";

// The message signed to allow the request with this id and challenge:
// "<id>|allow|<challenge>".
std::string AllowMessage(std::string_view requestID, std::string_view challenge);

// The message signed to vouch for another machine's approver key:
// "approver-add|<machine id>|<fingerprint>|<challenge>".
std::string VouchMessage(std::string_view machineID, std::string_view fingerprint, std::string_view challenge);

// Checks that sig is the key's signature over kMessagePrefix followed by
// message. The key formats "se" (a Secure Enclave key) and "p256" (a P-256
// key of another key store) both hold an uncompressed P-256 point and sign
// with ECDSA over SHA-256 (DER); the signature's format must be the key's.
errors::Expected<void> Verify(const Key& key, std::string_view message, const Signature& sig);

// SHA-256 of the public key: its first 6 bytes as three groups of four
// lower-case hexadecimal digits joined by blanks ("1a2b 3c4d 5e6f").
std::string Fingerprint(const jsonx::Bytes& publicKey);

// The approver key this machine last sent to the coordination server, kept
// in "approver-sent.json" in the state directory.
struct SentApprover {
  std::string format;
  std::string fingerprint;
  std::string at;  // UTC, RFC 3339
  bool operator==(const SentApprover&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("format", &SentApprover::format), Field("fingerprint", &SentApprover::fingerprint),
                           Field("at", &SentApprover::at));
  }
};

inline constexpr std::string_view kSentFile = "approver-sent.json";

// Writes the record (compact JSON, mode 0600) through "<file>.tmp".
errors::Expected<void> SaveSent(const std::string& stateDir, const Key& key, std::string at);
// None when the file is missing, unreadable, not JSON or without a
// fingerprint.
std::optional<SentApprover> LoadSent(const std::string& stateDir);
// Removes the file; failures are ignored.
void ForgetSent(const std::string& stateDir);

}  // namespace qm::approver
