#include "internal/lock/lock.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "internal/ed25519/ed25519.h"
#include "internal/jsonx/base64.h"
#include "internal/text/text.h"
#include "internal/wgkey/wgkey.h"

namespace qm::lock {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hex(d, sizeof d);
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool strictlyAscending(const std::vector<std::string>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!(v[i - 1] < v[i])) return false;
  }
  return true;
}

errors::Expected<std::string> ed25519Sign(const PrivateKey& priv, std::string_view msg) {
  auto sig = ed25519::Sign(std::span<const std::uint8_t, 32>(priv.data(), 32), msg);
  if (!sig) return std::unexpected(sig.error());
  return jsonx::EncodeBase64(std::span<const std::uint8_t>(*sig));
}

// False for a signature that is not standard base64 of 64 bytes.
bool ed25519Verify(const PublicKey& pub, std::string_view sigText, std::string_view msg) {
  auto sig = jsonx::DecodeBase64(sigText);
  return sig && ed25519::Verify(pub, *sig, msg);
}

// The prefix, the node key text and the node id, back to back. A node key
// text always has the same length, so where the id begins is fixed.
std::string nodeMessage(std::string_view nodeKey, std::string_view nodeID) {
  std::string m(kNodePrefix);
  m.append(nodeKey);
  m.append(nodeID);
  return m;
}

// The keys that signed u, each verified over its body; trusted tells which
// keys count.
template <class Trusted>
errors::Expected<std::set<std::string>> verifySigs(const Update& u, Trusted trusted) {
  std::set<std::string> seen;
  const std::string body = Body(u);
  for (const auto& s : u.signatures) {
    if (seen.contains(s.key)) return errors::Fail("{} signed twice", s.key);
    if (!trusted(s.key)) return errors::Fail("signed by {}, which isn't trusted", s.key);
    auto pub = ParsePublic(s.key);
    if (!pub) return std::unexpected(pub.error());
    if (!ed25519Verify(*pub, s.sig, body)) return errors::Fail("the signature by {} doesn't match", s.key);
    seen.insert(s.key);
  }
  return seen;
}

}  // namespace

errors::Expected<PrivateKey> NewKey() {
  auto kp = ed25519::Generate();
  if (!kp) return std::unexpected(kp.error());
  PrivateKey out{};
  std::copy(kp->seed.begin(), kp->seed.end(), out.begin());
  std::copy(kp->pub.begin(), kp->pub.end(), out.begin() + 32);
  OPENSSL_cleanse(kp->seed.data(), kp->seed.size());
  return out;
}

std::string KeyOf(const PrivateKey& priv) {
  return std::string(kKeyPrefix) + jsonx::EncodeBase64(std::span<const std::uint8_t>(priv.data() + 32, 32));
}

errors::Expected<PublicKey> ParsePublic(std::string_view keyText) {
  if (keyText.size() <= 2 || !keyText.starts_with(kKeyPrefix)) {
    return errors::Fail("lock key {}: should start with {}", text::Quote(keyText), kKeyPrefix);
  }
  std::string_view rest = keyText.substr(kKeyPrefix.size());
  auto bytes = jsonx::DecodeBase64(rest);
  if (!bytes || bytes->size() != 32 || jsonx::EncodeBase64(std::span<const std::uint8_t>(*bytes)) != rest) {
    return errors::Fail("lock key {}: should be {} and the base64 of 32 bytes", text::Quote(keyText), kKeyPrefix);
  }
  PublicKey out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string NewSecret() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  for (int part = 0; part < 2; ++part) {
    unsigned char b[26];
    if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure random source: nothing safe to do
    for (unsigned char c : b) out += alphabet[c & 31];
    OPENSSL_cleanse(b, sizeof b);
  }
  return out;
}

std::string HashSecret(std::string_view secret) { return sha256Hex(secret); }

std::string Body(const Update& u) {
  std::string b(kBodyPrefix);
  b += "kind:" + u.kind + "\n";
  b += "prev:" + u.prev + "\n";
  for (const auto& k : u.keys) b += "key:" + k + "\n";
  for (const auto& h : u.disablementHashes) b += "disablement:" + h + "\n";
  if (u.kind == "disable") b += "secret:" + u.secret + "\n";
  return b;
}

std::string ID(const Update& u) {
  std::string data = Body(u);
  std::vector<Signature> sigs = u.signatures;
  // By key; a repeated key (never in an accepted update) by its signature,
  // so that the id is the same for every order of the list.
  std::sort(sigs.begin(), sigs.end(),
            [](const Signature& a, const Signature& b) { return std::tie(a.key, a.sig) < std::tie(b.key, b.sig); });
  for (const auto& s : sigs) data += "sig:" + s.key + " " + s.sig + "\n";
  return sha256Hex(data);
}

errors::Expected<void> Check(const Update& u) {
  if (!u.prev.empty() && !isHex64(u.prev)) return errors::Fail("prev should be 64 hex digits");
  if (!strictlyAscending(u.keys)) return errors::Fail("keys should be sorted, without repeats");
  if (!strictlyAscending(u.disablementHashes)) {
    return errors::Fail("disablement hashes should be sorted, without repeats");
  }
  for (const auto& k : u.keys) {
    if (auto p = ParsePublic(k); !p) return std::unexpected(p.error());
  }
  for (const auto& h : u.disablementHashes) {
    if (!isHex64(h)) return errors::Fail("disablement hashes should be 64 hex digits");
  }
  if (u.keys.size() > kMaxKeys || u.signatures.size() > kMaxSignatures) return errors::Fail("at most {} keys", kMaxKeys);
  if (u.kind == "add-key" || u.kind == "remove-key") {
    if (u.prev.empty()) return errors::Fail("{} needs prev", u.kind);
    if (u.keys.empty()) return errors::Fail("{} needs at least one key", u.kind);
    if (!u.disablementHashes.empty()) return errors::Fail("only genesis holds disablement hashes");
  } else if (u.kind == "disable") {
    if (u.prev.empty()) return errors::Fail("disable needs prev");
    if (!u.keys.empty() || !u.disablementHashes.empty() || !u.signatures.empty()) {
      return errors::Fail("disable holds only its secret");
    }
    if (u.secret.empty() || u.secret.size() > kMaxSecret || u.secret.find_first_of("\r\n") != std::string::npos) {
      return errors::Fail("disable needs the secret");
    }
  } else if (u.kind == "genesis") {
    if (!u.prev.empty()) return errors::Fail("genesis comes first: it has no prev");
    if (u.keys.empty()) return errors::Fail("genesis needs at least one key");
    if (u.disablementHashes.empty() || u.disablementHashes.size() > kMaxDisablements) {
      return errors::Fail("genesis needs 1 to {} disablement hashes", kMaxDisablements);
    }
  } else {
    return errors::Fail("unknown kind {}", text::Quote(u.kind));
  }
  if (u.kind != "disable" && !u.secret.empty()) return errors::Fail("only disable holds a secret");
  return {};
}

errors::Expected<void> Sign(Update& u, const PrivateKey& priv) {
  const std::string key = KeyOf(priv);
  std::erase_if(u.signatures, [&](const Signature& s) { return s.key == key; });
  auto sig = ed25519Sign(priv, Body(u));
  if (!sig) return std::unexpected(sig.error());
  u.signatures.push_back({key, *sig});
  std::sort(u.signatures.begin(), u.signatures.end(),
            [](const Signature& a, const Signature& b) { return a.key < b.key; });
  return {};
}

std::vector<std::string> sortedSet(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Update Genesis(const std::vector<std::string>& keys, const std::vector<std::string>& secrets) {
  Update u;
  u.kind = "genesis";
  u.keys = sortedSet(keys);
  for (const auto& s : secrets) u.disablementHashes.push_back(HashSecret(s));
  u.disablementHashes = sortedSet(std::move(u.disablementHashes));
  return u;
}

bool State::Trusts(std::string_view key) const {
  return Enabled() && std::find(keys.begin(), keys.end(), key) != keys.end();
}

errors::Expected<State> State::Apply(const Update& u) const {
  if (auto c = Check(u); !c) return std::unexpected(c.error());
  if (u.kind == "genesis") {
    if (Enabled()) return errors::Fail("lock is already on: a new genesis needs a disable first");
    auto signers = verifySigs(u, [&](const std::string& k) {
      return std::find(u.keys.begin(), u.keys.end(), k) != u.keys.end();
    });
    if (!signers) return std::unexpected(signers.error());
    for (const auto& k : u.keys) {
      if (!signers->contains(k)) return errors::Fail("genesis must be signed by every key it lists; {} didn't", k);
    }
    return State{u.keys, u.disablementHashes, ID(u), false};
  }
  if (!Enabled()) return errors::Fail("lock is off: the chain starts with a genesis");
  if (u.prev != head) return errors::Fail("this update doesn't follow the latest one (wrong prev)");
  State next{keys, disablementHashes, ID(u), false};
  if (u.kind == "add-key" || u.kind == "remove-key") {
    auto signers = verifySigs(u, [&](const std::string& k) { return Trusts(k); });
    if (!signers) return std::unexpected(signers.error());
    if (signers->empty()) return errors::Fail("{} must be signed by a trusted key", u.kind);
    if (u.kind == "add-key") {
      for (const auto& k : u.keys) {
        if (Trusts(k)) return errors::Fail("{} is already trusted", k);
      }
      std::vector<std::string> all = keys;
      all.insert(all.end(), u.keys.begin(), u.keys.end());
      next.keys = sortedSet(std::move(all));
      if (next.keys.size() > kMaxKeys) return errors::Fail("at most {} trusted keys", kMaxKeys);
    } else {
      for (const auto& k : u.keys) {
        if (!Trusts(k)) return errors::Fail("{} isn't trusted", k);
      }
      std::erase_if(next.keys, [&](const std::string& k) {
        return std::find(u.keys.begin(), u.keys.end(), k) != u.keys.end();
      });
      if (next.keys.empty()) {
        return errors::Fail("at least one key must stay trusted; to stop using device signing, disable it");
      }
    }
    return next;
  }
  if (u.kind == "disable") {
    const std::string h = HashSecret(u.secret);
    if (std::find(disablementHashes.begin(), disablementHashes.end(), h) == disablementHashes.end()) {
      return errors::Fail("that isn't one of this workspace's disablement secrets");
    }
    return State{{}, {}, ID(u), true};
  }
  return errors::Fail("unknown kind {}", text::Quote(u.kind));
}

bool State::VerifyNode(const std::optional<Signature>& sig, std::string_view nodeKey, std::string_view nodeID) const {
  if (!sig || !Enabled()) return false;
  if (std::find(keys.begin(), keys.end(), sig->key) == keys.end()) return false;
  return CheckNodeSig(sig->key, sig->sig, nodeKey, nodeID);
}

errors::Expected<State> Verify(const std::vector<Update>& chain) {
  if (chain.size() > kMaxChain) return errors::Fail("a chain holds at most {} updates", kMaxChain);
  if (chain.empty()) return State{};
  if (chain.front().kind != "genesis") return errors::Fail("a chain starts with a genesis");
  State s;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto next = s.Apply(chain[i]);
    if (!next) {
      return errors::Fail(errors::Wrapf(next.error(), "update {} ({}): {}", i + 1, chain[i].kind, next.error()));
    }
    s = std::move(*next);
  }
  return s;
}

errors::Expected<Signature> SignNode(const PrivateKey& priv, std::string_view nodeKey, std::string_view nodeID) {
  if (!wgkey::ValidPublic(nodeKey)) return errors::Fail("node key {} is not a node key", text::Quote(nodeKey));
  auto sig = ed25519Sign(priv, nodeMessage(nodeKey, nodeID));
  if (!sig) return std::unexpected(sig.error());
  return Signature{KeyOf(priv), *sig};
}

bool CheckNodeSig(std::string_view key, std::string_view sig, std::string_view nodeKey, std::string_view nodeID) {
  if (!wgkey::ValidPublic(nodeKey)) return false;
  auto pub = ParsePublic(key);
  if (!pub) return false;
  return ed25519Verify(*pub, sig, nodeMessage(nodeKey, nodeID));
}

}  // namespace qm::lock
