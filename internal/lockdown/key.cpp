#include "internal/lockdown/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qm::lockdown {

namespace {

constexpr std::string_view kPrefix = "qmk_";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";  // RFC 4648
constexpr std::size_t kCheckLen = 2;
constexpr std::size_t kGroup = 5;

const errors::Error& keyTypo() {
  static const errors::Error e("that isn't an emergency key (they start with qmk_); check it for typos");
  return e;
}

std::string base32(std::span<const std::uint8_t> in) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (std::uint8_t b : in) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buf << (5 - bits)) & 31]);
  return out;
}

// Strict: only the alphabet, no fill, and the unused low bits of the last
// character must be zero (so every text has one reading).
bool unbase32(std::string_view in, std::string& out) {
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : in) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    buf = (buf << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buf >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return bits < 5 && (buf & ((1u << bits) - 1)) == 0;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

}  // namespace

errors::Expected<Key> NewKey() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return errors::Fail("no secure random source");
  return k;
}

std::string FormatKey(const Key& key) {
  std::array<std::uint8_t, 34> raw{};
  std::copy(key.begin(), key.end(), raw.begin());
  auto d = sha256(key);
  std::copy_n(d.begin(), kCheckLen, raw.begin() + key.size());
  std::string b = base32(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string out(kPrefix);
  for (std::size_t i = 0; i < b.size(); i += kGroup) {
    if (i > 0) out.push_back('-');
    out.append(b, i, kGroup);
  }
  OPENSSL_cleanse(b.data(), b.size());
  return out;
}

errors::Expected<Key> ParseKey(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.size() < kPrefix.size()) return errors::Fail(keyTypo());
  for (std::size_t i = 0; i < kPrefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kPrefix[i]) return errors::Fail(keyTypo());
  }
  std::string body;
  for (char c : text.substr(kPrefix.size())) {
    if (c == '-' || isBlank(c)) continue;
    body.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  std::string raw;
  bool ok = unbase32(body, raw) && raw.size() == 34;
  Key key{};
  if (ok) {
    std::copy_n(raw.begin(), key.size(), key.begin());
    auto d = sha256(key);
    ok = CRYPTO_memcmp(d.data(), raw.data() + key.size(), kCheckLen) == 0;
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  OPENSSL_cleanse(body.data(), body.size());
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return errors::Fail(keyTypo());
  }
  return key;
}

std::array<std::uint8_t, 32> knockMAC(const Key& key, std::span<const std::uint8_t> signedBytes) {
  // Fetched once: the one-shot HMAC() fetches the algorithms on every call,
  // which costs more than the MAC itself under a flood of knocks.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  static EVP_MD* const sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<std::uint8_t, 32> mac{};
  EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  std::size_t len = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(sha)), 0),
      OSSL_PARAM_construct_end()};
  bool ok = ctx != nullptr && sha != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, signedBytes.data(), signedBytes.size()) == 1 &&
            EVP_MAC_final(ctx, mac.data(), &len, mac.size()) == 1 && len == mac.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();  // OpenSSL without HMAC-SHA256: nothing safe to do
  return mac;
}

errors::Expected<Knock> MakeKnock(const Key& key, const clock::Time& at, const netaddr::Addr& source) {
  Knock k{};
  k[0] = kKnockVersion;
  auto secs = static_cast<std::uint64_t>(at.Unix());
  for (int i = 0; i < 8; i++) k[knock::kTime + i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  if (RAND_bytes(k.data() + knock::kNonce, knock::kNonceLen) != 1) return errors::Fail("no secure random source");
  if (source.IsValid()) {
    k[knock::kMode] = knock::kModeBound;
    auto a = source.Map().As16();  // an IPv4 address in its IPv4-mapped form
    std::copy(a.begin(), a.end(), k.begin() + knock::kAddr);
  } else {
    k[knock::kMode] = knock::kModeAny;
  }
  auto mac = knockMAC(key, std::span<const std::uint8_t>(k.data(), knock::kSigned));
  std::copy(mac.begin(), mac.end(), k.begin() + knock::kMAC);
  return k;
}

}  // namespace qm::lockdown
