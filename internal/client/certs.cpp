#include "internal/client/certs.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/client/api.h"
#include "internal/client/urlpath.h"
#include "internal/jsonx/base64.h"
#include "internal/version/version.h"

namespace qm::client {

namespace {

struct certRequest {
  std::string csr;  // DER, standard base64
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("csr", &certRequest::csr)); }
};
struct certJob {
  std::string job;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("job", &certJob::job)); }
};
struct certStatus {
  std::string status;
  std::string cert;
  std::string error;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("status", &certStatus::status), jsonx::Field("cert", &certStatus::cert),
                           jsonx::Field("error", &certStatus::error));
  }
};

struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;

// The newest OpenSSL error as "<what>: <reason>".
errors::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::Errorf("{}: failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::Errorf("{}: {}", what, buf);
}

errors::Error notLoggedIn() {
  return errors::Errorf("not logged in: run `{} up` first", version::kProgramName);
}

// The first PEM block of the text: its DER bytes, or none.
std::optional<std::string> firstPEMBlock(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::string> out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out = std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

// An SEC 1 EC private key in DER form, or none.
keyPtr parseSEC1(std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return keyPtr(pkey);
}

// The key as one "EC PRIVATE KEY" PEM block (SEC 1).
errors::Expected<std::string> encodeSEC1(EVP_PKEY* pkey) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (ectx == nullptr) return errors::Fail(sslError("encode key"));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) return errors::Fail(sslError("encode key"));
  std::string out(reinterpret_cast<const char*>(data), len);
  OPENSSL_free(data);
  return out;
}

errors::Expected<keyPtr> loadOrCreateCertKey(const std::string& keyPath) {
  if (auto have = files::ReadFile(keyPath); have && *have) {
    if (auto der = firstPEMBlock(**have)) {
      if (auto k = parseSEC1(*der)) return k;
    }
  }
  keyPtr k(EVP_EC_gen("P-256"));
  if (!k) return errors::Fail(sslError("generate key"));
  auto pem = encodeSEC1(k.get());
  if (!pem) return std::unexpected(pem.error());
  if (auto w = writeFileAtomic(keyPath, *pem); !w) return std::unexpected(w.error());
  return k;
}

// A PKCS #10 request with an empty subject and the one DNS name, DER.
errors::Expected<std::string> signingRequest(EVP_PKEY* pkey, const std::string& name) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), pkey) != 1) {
    return errors::Fail(sslError("signing request"));
  }
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (names == nullptr || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAMES_free(names);
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return errors::Fail(sslError("signing request"));
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names, gn);
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  bool ok = ext != nullptr && exts != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
  if (!ok) X509_EXTENSION_free(ext);
  ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok || X509_REQ_sign(req.get(), pkey, EVP_sha256()) <= 0) return errors::Fail(sslError("signing request"));
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return errors::Fail(sslError("signing request"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Writes the certificate; a new file is readable by all (it is public), an
// existing one keeps its mode.
errors::Expected<void> writeCert(const std::string& path, std::string_view pem) {
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (auto w = writeFileAtomic(path, pem); !w) return w;
  if (::chmod(path.c_str(), mode) != 0) return errors::Fail(errors::Error::FromErrno(errno, "chmod " + path));
  return {};
}

}  // namespace

std::pair<std::string, std::string> CertPaths(const std::string& stateDir, const std::string& certName) {
  std::string dir = joinPath(stateDir, "certs");
  return {joinPath(dir, certName + ".crt"), joinPath(dir, certName + ".key")};
}

errors::Expected<std::string> CertName(const State& st) {
  if (st.nodeToken.empty() || st.name.empty() || st.domain.empty()) return errors::Fail(notLoggedIn());
  return st.name + "." + st.domain;
}

errors::Expected<clock::Time> certExpiry(const std::string& certPath) {
  auto text = files::ReadFile(certPath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return errors::Fail(errors::Error::FromErrno(ENOENT, "open " + certPath));
  auto der = firstPEMBlock(**text);
  if (!der) return errors::Fail("not a certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  if (!cert) return errors::Fail(sslError("x509"));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return errors::Fail(sslError("x509: not after"));
  return clock::Time::Unix(static_cast<std::int64_t>(timegm(&tm)));
}

errors::Expected<CertFiles> RequestCert(const task::Context& ctx, const std::string& stateDir,
                                        const logger::Logf& logf) {
  auto loaded = LoadState(stateDir);
  if (loaded.error) return std::unexpected(*loaded.error);
  if (!loaded.exists) return errors::Fail(notLoggedIn());
  const State& st = loaded.value;
  auto name = CertName(st);
  if (!name) return std::unexpected(name.error());
  auto [certPath, keyPath] = CertPaths(stateDir, *name);
  if (auto r = files::MkdirAll(joinPath(stateDir, "certs"), 0700); !r) return std::unexpected(r.error());
  auto key = loadOrCreateCertKey(keyPath);
  if (!key) return std::unexpected(key.error());
  auto csr = signingRequest(key->get(), *name);
  if (!csr) return std::unexpected(csr.error());

  api coord{apiBase(st.serverUrl)};
  certJob job;
  if (auto r = coord.post(ctx, "/machine/cert", st.nodeToken, certRequest{jsonx::EncodeBase64(*csr)}, job); !r) {
    return std::unexpected(r.error());
  }
  logf("requested a certificate for {}; waiting for the certificate authority\u2026", *name);
  // An unfinished job is asked again after a pause that grows, so that a
  // coordinator that answers at once is not called in a tight loop.
  std::chrono::nanoseconds pause = kCertPollFirst;
  const std::string path = "/machine/cert/" + pathSegment(job.job);
  for (;;) {
    certStatus s;
    if (auto r = coord.get(ctx, path, st.nodeToken, s); !r) return std::unexpected(r.error());
    if (s.status == "done") {
      if (!firstPEMBlock(s.cert)) return errors::Fail("the coordinator sent something that isn't a certificate");
      if (auto w = writeCert(certPath, s.cert); !w) return std::unexpected(w.error());
      return CertFiles{certPath, keyPath};
    }
    if (s.status == "failed") return errors::Fail("certificate: {}", s.error);
    if (!ctx.Sleep(pause)) return errors::Fail(*ctx.Err());
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kCertPollMax);
  }
}

errors::Expected<CertPEM> MachineCert(const task::Context& ctx, const std::string& stateDir,
                                      const logger::Logf& logf) {
  auto loaded = LoadState(stateDir);
  if (loaded.error) return std::unexpected(*loaded.error);
  if (!loaded.exists) return errors::Fail(notLoggedIn());
  auto name = CertName(loaded.value);
  if (!name) return std::unexpected(name.error());
  auto [certPath, keyPath] = CertPaths(stateDir, *name);
  auto expiry = certExpiry(certPath);
  if (!expiry || expiry->Sub(ctx.Clock().Now()) < kCertRenewWithin) {
    if (auto r = RequestCert(ctx, stateDir, logf); !r) return std::unexpected(r.error());
  }
  auto cert = files::ReadFile(certPath);
  if (!cert) return std::unexpected(cert.error());
  if (!*cert) return errors::Fail(errors::Error::FromErrno(ENOENT, "open " + certPath));
  auto key = files::ReadFile(keyPath);
  if (!key) return std::unexpected(key.error());
  if (!*key) return errors::Fail(errors::Error::FromErrno(ENOENT, "open " + keyPath));
  return CertPEM{std::move(**cert), std::move(**key)};
}

void renewCertOnce(const task::Context& ctx, const std::string& stateDir, const logger::Logf& logf,
                   const State& st) {
  auto name = CertName(st);
  if (!name) return;
  auto expiry = certExpiry(CertPaths(stateDir, *name).first);
  if (!expiry) return;  // never requested, or damaged: the renewer leaves it
  if (expiry->Sub(ctx.Clock().Now()) > kCertRenewWithin) return;
  auto limited = task::WithTimeout(ctx, kCertRenewLimit);
  auto r = RequestCert(limited.ctx, stateDir, logf);
  limited.cancel();
  if (!r) {
    logf("renew certificate for {}: {}", *name, r.error());
  } else {
    logf("renewed the certificate for {}", *name);
  }
}

void renewCerts(const task::Context& ctx, const std::string& stateDir, const logger::Logf& logf,
                const std::function<State()>& current) {
  if (!ctx.Sleep(kCertFirstCheck)) return;
  do {
    renewCertOnce(ctx, stateDir, logf, current());
  } while (ctx.Sleep(kCertCheckEvery));
}

}  // namespace qm::client
