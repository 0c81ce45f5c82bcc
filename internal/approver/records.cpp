#include "internal/approver/records.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace qm::approver {

Key MakeKey(jsonx::Bytes publicKey, std::string format) { return Key{std::move(publicKey), std::move(format)}; }

std::string AllowMessage(std::string_view requestID, std::string_view challenge) {
  return fmt::format("{}|allow|{}", requestID, challenge);
}

std::string VouchMessage(std::string_view machineID, std::string_view fingerprint, std::string_view challenge) {
  return fmt::format("approver-add|{}|{}|{}", machineID, fingerprint, challenge);
}

namespace {

bool p256Format(std::string_view f) { return f == "se" || f == "p256"; }

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ctxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The P-256 public key of an uncompressed point (65 bytes, 0x04 first).
std::unique_ptr<EVP_PKEY, pkeyFree> p256Key(const jsonx::Bytes& point) {
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                 EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", group, 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return std::unique_ptr<EVP_PKEY, pkeyFree>(key);
}

}  // namespace

errors::Expected<void> Verify(const Key& key, std::string_view message, const Signature& sig) {
  if (!p256Format(key.format)) return errors::Fail("approver keys of format {} can't be checked here", text::Quote(key.format));
  if (sig.format != key.format) {
    return errors::Fail("the signature's format {} isn't the key's ({})", text::Quote(sig.format), text::Quote(key.format));
  }
  if (sig.signature.empty() || sig.signature.size() > 256) return errors::Fail("the approval carries no valid signature");
  auto pkey = p256Key(key.publicKey);
  if (!pkey) return errors::Fail("the approver key isn't a P-256 public key");
  std::string data(kMessagePrefix);
  data += message;
  std::unique_ptr<EVP_MD_CTX, ctxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return errors::Fail("can't check the approver signature");
  }
  int ok = EVP_DigestVerify(md.get(), sig.signature.data(), sig.signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (ok != 1) return errors::Fail("the approver signature doesn't match this request");
  return {};
}

std::string Fingerprint(const jsonx::Bytes& publicKey) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(publicKey.data(), publicKey.size(), digest);
  return fmt::format("{:02x}{:02x} {:02x}{:02x} {:02x}{:02x}", digest[0], digest[1], digest[2], digest[3], digest[4],
                     digest[5]);
}

errors::Expected<void> SaveSent(const std::string& stateDir, const Key& key, std::string at) {
  SentApprover rec{key.format, Fingerprint(key.publicKey), std::move(at)};
  auto text = jsonx::Marshal(rec);
  if (!text) return std::unexpected(text.error());
  return files::WriteFileAtomic(stateDir + "/" + std::string(kSentFile), *text);
}

std::optional<SentApprover> LoadSent(const std::string& stateDir) {
  auto text = files::ReadFile(stateDir + "/" + std::string(kSentFile));
  if (!text || !*text) return std::nullopt;
  SentApprover rec;
  if (!jsonx::Unmarshal(**text, rec) || rec.fingerprint.empty()) return std::nullopt;
  return rec;
}

void ForgetSent(const std::string& stateDir) { ::unlink((stateDir + "/" + std::string(kSentFile)).c_str()); }

}  // namespace qm::approver
