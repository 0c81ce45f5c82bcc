#include "desktop/app/approverkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "internal/files/files.h"

namespace qm::desktop {

const errors::Error ErrWrongPassphrase("wrong passphrase");
const errors::Error ErrNoApproverKey("no approver key");

namespace {

// scrypt as `openssl pkcs8 -scrypt` uses it: 16 MiB of memory per try.
constexpr std::uint64_t kScryptN = 1 << 14, kScryptR = 8, kScryptP = 1;
// A key file is a few hundred bytes; anything much larger is not ours.
constexpr off_t kMaxKeyFile = 16 * 1024;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

std::vector<std::uint8_t> publicPoint(EVP_PKEY* key) {
  std::vector<std::uint8_t> point(65);
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &n) != 1)
    return {};
  point.resize(n);
  return point;
}

std::string keyPath(const std::string& dir) { return dir + "/" + std::string(kApproverKeyFile); }

}  // namespace

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

errors::Expected<NewApproverKey> GenerateApproverKey(std::string_view passphrase) {
  if (passphrase.empty()) return errors::Fail("an approver key needs a passphrase");
  Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return errors::Fail("make a P-256 key: failed");
  Own<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return errors::Fail("encode the key: failed");
  // A random salt and IV; the algorithm record goes into the encrypted key.
  X509_ALGOR* alg = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, kScryptN, kScryptR, kScryptP);
  if (!alg) return errors::Fail("encrypt the key: no scrypt");
  Own<X509_SIG> sealed(PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), p8.get(), alg));
  if (!sealed) {
    X509_ALGOR_free(alg);
    return errors::Fail("encrypt the key: failed");
  }
  Own<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PKCS8(out.get(), sealed.get()) != 1) return errors::Fail("encode the key: failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  NewApproverKey k{std::string(data, static_cast<std::size_t>(n)), publicPoint(key.get())};
  if (k.publicKey.size() != 65) return errors::Fail("encode the public key: failed");
  return k;
}

errors::Expected<void> StoreApproverKey(const std::string& dir, std::string_view pem) {
  if (auto r = files::MkdirAll(dir, 0700); !r) return r;
  return files::WriteFileAtomic(keyPath(dir), pem);
}

errors::Expected<std::string> LoadApproverKey(const std::string& dir) {
  std::string path = keyPath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return errors::Fail(ErrNoApproverKey);
    if (e == ELOOP) return errors::Fail("{} is a link, not the key file", path);
    return errors::FailErrno(e, "open " + path);
  }
  struct stat st {};
  std::string text;
  errors::Expected<void> ok;
  if (::fstat(fd, &st) != 0) {
    ok = errors::FailErrno(errno, "stat " + path);
  } else if (!S_ISREG(st.st_mode)) {
    ok = errors::Fail("{} is not a regular file", path);
  } else if (st.st_uid != ::geteuid()) {
    ok = errors::Fail("{} belongs to user {}, not {}", path, st.st_uid, ::geteuid());
  } else if ((st.st_mode & 077) != 0) {
    ok = errors::Fail("{} is open to other users (mode {:o})", path, st.st_mode & 0777);
  } else if (st.st_nlink != 1) {
    ok = errors::Fail("{} has other names (hard links)", path);
  } else if (st.st_size > kMaxKeyFile) {
    ok = errors::Fail("{} is too large for a key", path);
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return std::unexpected(ok.error());
  return text;
}

errors::Expected<std::vector<std::uint8_t>> SignWithApproverKey(std::string_view pem, std::string_view passphrase,
                                                                const std::vector<std::uint8_t>& publicKey,
                                                                std::string_view data) {
  // A failed decryption leaves its reasons on this thread's error queue,
  // where a later TLS call on the thread would find them.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  Own<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Own<X509_SIG> sealed(in ? PEM_read_bio_PKCS8(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!sealed) return errors::Fail("the key file isn't an encrypted private key");
  // A wrong passphrase fails the decryption, or (rarely) gives bytes that
  // are not a key, or not this key.
  Own<PKCS8_PRIV_KEY_INFO> p8(
      PKCS8_decrypt(sealed.get(), passphrase.data(), static_cast<int>(passphrase.size())));
  if (!p8) return errors::Fail(ErrWrongPassphrase);
  Own<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return errors::Fail(ErrWrongPassphrase);
  if (publicPoint(key.get()) != publicKey) return errors::Fail("the key file doesn't hold the key set up here");
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::size_t n = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return errors::Fail("sign with the key: failed");
  }
  std::vector<std::uint8_t> sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return errors::Fail("sign with the key: failed");
  sig.resize(n);
  return sig;
}

void RemoveApproverKey(const std::string& dir) { ::unlink(keyPath(dir).c_str()); }

}  // namespace qm::desktop
