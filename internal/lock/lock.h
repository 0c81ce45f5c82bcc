// Device signing: a hash-chained list of updates, each signed by lock keys
// that were already trusted, decides which Ed25519 lock keys a network
// trusts; a trusted key vouches for a machine by signing its node key and
// node id. This package is pure computation (no files, no network, no
// clock): the text forms of keys and secrets, the bytes that are signed,
// the rules by which an update moves the chain on, the replay of a whole
// chain, and machine signatures.
//
// What is signed:
//   update body  "quillmere lock update v1\n" "kind:<kind>\n" "prev:<prev>\n"
//                then "key:<key>\n" per key, "disablement:<hash>\n" per hash,
//                and "secret:<secret>\n" in a disable only. Every field has
//                a line of its own, and Check keeps line breaks out of every
//                field, so two different updates never have the same body.
//   update id    SHA-256 of the body followed by "sig:<key> <sig>\n" per
//                signature in key order.
//   machine      "quillmere lock node v1:<node key>\n<node id>": the line
//                break ends the node key (which may hold none), so no two
//                splits of key and id sign the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/errors/errors.h"

namespace qm::lock {

using client::Signature;
using client::Update;

inline constexpr std::string_view kKeyPrefix = "lk:";
// The marks in front of the two kinds of signed bytes.
inline constexpr std::string_view kBodyPrefix = "quillmere lock update v1\n";
inline constexpr std::string_view kNodePrefix = "quillmere lock node v1:";

inline constexpr std::size_t kMaxKeys = 32;           // in one update, and trusted at once
inline constexpr std::size_t kMaxSignatures = 32;     // on one update
inline constexpr std::size_t kMaxDisablements = 8;    // in a genesis
inline constexpr std::size_t kMaxSecret = 128;        // bytes
inline constexpr std::size_t kMaxChain = 1000;        // updates

// A 64-byte Ed25519 private key: the 32-byte seed, then the public key.
using PrivateKey = std::array<std::uint8_t, 64>;
using PublicKey = std::array<std::uint8_t, 32>;

// A fresh key pair from the secure random source.
errors::Expected<PrivateKey> NewKey();
// The lock key text ("lk:" and base64) of the public half (bytes 32 to 63).
std::string KeyOf(const PrivateKey& priv);
// The public key of a lock key text; refuses every text but the canonical
// one.
errors::Expected<PublicKey> ParsePublic(std::string_view text);

// A fresh disablement secret: 52 characters of the base32 alphabet.
std::string NewSecret();
// Lower-case hex SHA-256 of the secret's bytes.
std::string HashSecret(std::string_view secret);

// The canonical bytes that every signer of the update signs.
std::string Body(const Update& u);
// The update's id; covers its signatures (taken in key order).
std::string ID(const Update& u);
// The first structural fault, if any.
errors::Expected<void> Check(const Update& u);
// Adds this key's signature, replacing any it had, and sorts the
// signatures by key.
errors::Expected<void> Sign(Update& u, const PrivateKey& priv);
// An unsigned genesis trusting the keys, switched off by any of the secrets.
Update Genesis(const std::vector<std::string>& keys, const std::vector<std::string>& secrets);

// A copy sorted in byte order, without repeats.
std::vector<std::string> sortedSet(std::vector<std::string> v);

// The chain after some updates. The zero value means no chain.
struct State {
  std::vector<std::string> keys;               // trusted, sorted
  std::vector<std::string> disablementHashes;  // sorted
  std::string head;                            // id of the last update applied
  bool disabled = false;

  bool operator==(const State&) const = default;

  // Device signing is on.
  bool Enabled() const { return !keys.empty() && !disabled; }
  bool Trusts(std::string_view key) const;
  // The state after u; on error the caller keeps this one.
  errors::Expected<State> Apply(const Update& u) const;
  // Whether the state accepts the machine with this signature.
  bool VerifyNode(const std::optional<Signature>& sig, std::string_view nodeKey, std::string_view nodeID) const;
};

// Replays a whole chain from the zero state. An empty chain gives the zero
// state; an error "update %d (%s): %w" wraps the refusal of Apply.
errors::Expected<State> Verify(const std::vector<Update>& chain);

// The signature of a trusted key for a machine: of the node prefix, the node
// key text and the node id, with nothing between them. A node key that is
// not the 44-character text of a key is refused (where the id begins would
// not be fixed), and CheckNodeSig finds no signature for one.
errors::Expected<Signature> SignNode(const PrivateKey& priv, std::string_view nodeKey, std::string_view nodeID);
// Whether sig, by key, signs the machine.
bool CheckNodeSig(std::string_view key, std::string_view sig, std::string_view nodeKey, std::string_view nodeID);

}  // namespace qm::lock
