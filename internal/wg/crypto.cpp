#include "internal/wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/jsonx/base64.h"
#include "internal/wgkey/wgkey.h"

namespace qm::wg {
namespace {

// Algorithms are fetched once; fetching per call costs a provider lookup.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Algorithms() {
    // Without these nothing of the device can work: stop at once.
    if (!blake2s || !hmac || !blake2smac || !chacha || sodium_init() < 0) {
      std::fputs("wireguard: the crypto libraries lack an algorithm\n", stderr);
      std::abort();
    }
  }
};

const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

void nonceOf(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// The tag through the provider's parameters: the ctrl call builds the same
// parameter array for every packet and looks the cipher's settable names up.
bool tagParam(EVP_CIPHER_CTX* ctx, std::uint8_t* tag, bool set) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TagSize),
                         OSSL_PARAM_construct_end()};
  return (set ? EVP_CIPHER_CTX_set_params(ctx, params) : EVP_CIPHER_CTX_get_params(ctx, params)) == 1;
}

// Cipher contexts of one thread. Transport packets (no additional data) go
// through a few contexts that stay keyed: a packet under a key seen lately
// sets only its nonce (and, when opened, the tag to check) in one parameter
// call, which skips the re-initialisation and its parameter round trips
// into the provider. Other messages (the handshake's, with additional data)
// re-key a scratch context, so that their keys do not stay behind.
class CipherCtxs {
 public:
  CipherCtxs() {
    for (auto& s : slots_) {
      s.enc = newCtx(true);
      s.dec = newCtx(false);
    }
    scratchEnc_ = newCtx(true);
    scratchDec_ = newCtx(false);
  }
  ~CipherCtxs() {
    for (auto& s : slots_) {
      EVP_CIPHER_CTX_free(s.enc);
      EVP_CIPHER_CTX_free(s.dec);
      Wipe(s.key);
    }
    EVP_CIPHER_CTX_free(scratchEnc_);
    EVP_CIPHER_CTX_free(scratchDec_);
  }
  CipherCtxs(const CipherCtxs&) = delete;
  CipherCtxs& operator=(const CipherCtxs&) = delete;

  // A context of the direction keyed with key and set to the nonce and, to
  // open, the tag to check (tag not null); or null.
  EVP_CIPHER_CTX* transport(const Key& key, const std::uint8_t nonce[12], bool encrypt, std::uint8_t* tag) {
    Slot& s = slotFor(key);
    EVP_CIPHER_CTX* ctx = encrypt ? s.enc : s.dec;
    bool& keyed = encrypt ? s.encKeyed : s.decKeyed;
    if (keyed && setNonce(ctx, nonce, tag)) return ctx;
    keyed = false;
    if (!initWithTag(ctx, key.data(), nonce, encrypt, tag)) return nullptr;
    keyed = true;
    return ctx;
  }

  EVP_CIPHER_CTX* scratch(const Key& key, const std::uint8_t nonce[12], bool encrypt, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = encrypt ? scratchEnc_ : scratchDec_;
    return initWithTag(ctx, key.data(), nonce, encrypt, tag) ? ctx : nullptr;
  }

  // After a packet failed half-way: its context is initialised afresh
  // next time, since only a finished packet leaves it ready for the next.
  void forget(EVP_CIPHER_CTX* ctx) {
    for (auto& s : slots_) {
      if (s.enc == ctx) s.encKeyed = false;
      if (s.dec == ctx) s.decKeyed = false;
    }
  }

 private:
  // Enough for the peers a batch usually mixes; the least recently used
  // slot is re-keyed when a new key comes.
  static constexpr std::size_t Slots = 8;
  struct Slot {
    Key key{};
    bool used = false, encKeyed = false, decKeyed = false;
    std::uint64_t lastUse = 0;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
  };

  static EVP_CIPHER_CTX* newCtx(bool encrypt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (encrypt) {
      EVP_EncryptInit_ex2(c, algs().chacha, nullptr, nullptr, nullptr);
    } else {
      EVP_DecryptInit_ex2(c, algs().chacha, nullptr, nullptr, nullptr);
    }
    return c;
  }

  static bool initWithTag(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* nonce, bool encrypt,
                          std::uint8_t* tag) {
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx, nullptr, key, nonce, nullptr)
                     : EVP_DecryptInit_ex2(ctx, nullptr, key, nonce, nullptr);
    return ok == 1 && (tag == nullptr || tagParam(ctx, tag, true));
  }

  // Sets the nonce of a keyed context whose last packet was finished. The
  // parameter named for TLS's fixed part of the nonce sets all 12 bytes of
  // it for this cipher; nothing is mixed into it as long as no TLS
  // additional data was set, which these contexts never get.
  static bool setNonce(EVP_CIPHER_CTX* ctx, const std::uint8_t nonce[12], std::uint8_t* tag) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<std::uint8_t*>(nonce), 12),
        OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (tag != nullptr) params[1] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TagSize);
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  }

  // Constant time, a word at a time: this runs for every packet, and
  // CRYPTO_memcmp goes byte by byte.
  static bool sameKey(const Key& a, const Key& b) {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < KeySize; i += sizeof(std::uint64_t)) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, a.data() + i, sizeof x);
      std::memcpy(&y, b.data() + i, sizeof y);
      diff |= x ^ y;
    }
    return diff == 0;
  }

  Slot& slotFor(const Key& key) {
    ++clock_;
    Slot* victim = &slots_[0];
    for (auto& s : slots_) {
      if (s.used && sameKey(s.key, key)) {
        s.lastUse = clock_;
        return s;
      }
      if (!s.used || (victim->used && s.lastUse < victim->lastUse)) victim = &s;
    }
    victim->key = key;
    victim->used = true;
    victim->encKeyed = victim->decKeyed = false;
    victim->lastUse = clock_;
    return *victim;
  }

  std::array<Slot, Slots> slots_{};
  std::uint64_t clock_ = 0;
  EVP_CIPHER_CTX* scratchEnc_ = nullptr;
  EVP_CIPHER_CTX* scratchDec_ = nullptr;
};

CipherCtxs& cipherCtxs() {
  thread_local CipherCtxs c;
  return c;
}

EVP_CIPHER_CTX* cipherFor(const Key& key, std::uint64_t counter, Bytes ad, bool encrypt, std::uint8_t* tag) {
  std::uint8_t nonce[12];
  nonceOf(counter, nonce);
  return ad.empty() ? cipherCtxs().transport(key, nonce, encrypt, tag) : cipherCtxs().scratch(key, nonce, encrypt, tag);
}


// X25519 keys enter OpenSSL through an import context of the thread, made
// once: EVP_PKEY_new_raw_private_key and EVP_PKEY_new_raw_public_key look
// the key type up among the providers and engines for every key.
class X25519Import {
 public:
  X25519Import() {
    ctx_ = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    if (ctx_ && EVP_PKEY_fromdata_init(ctx_) != 1) {
      EVP_PKEY_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~X25519Import() { EVP_PKEY_CTX_free(ctx_); }
  X25519Import(const X25519Import&) = delete;
  X25519Import& operator=(const X25519Import&) = delete;

  // A private key without its public half (pub null) works it out here;
  // null on failure.
  EVP_PKEY* Import(const Key* priv, const Key* pub) {
    if (ctx_ == nullptr) return nullptr;
    OSSL_PARAM params[3];
    std::size_t n = 0;
    if (priv) {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(priv->data()),
                                                      priv->size());
    }
    if (pub) {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub->data()),
                                                      pub->size());
    }
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx_, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
      EVP_PKEY_free(key);
      return nullptr;
    }
    return key;
  }

 private:
  EVP_PKEY_CTX* ctx_ = nullptr;
};

EVP_PKEY* x25519Import(const Key* priv, const Key* pub) {
  thread_local X25519Import imp;
  return imp.Import(priv, pub);
}

}  // namespace

void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

void RandomBytes(std::span<std::uint8_t> buf) {
  // Keys and nonces from anything but the secure source would be guessable:
  // without it the device cannot work.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::fputs("wireguard: no secure random source\n", stderr);
    std::abort();
  }
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& priv) { return X25519Key(priv).Public(); }

namespace {

errors::Expected<Key> derive(EVP_PKEY* mine, EVP_PKEY* theirs) {
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr) : nullptr;
  Key out{};
  std::size_t len = out.size();
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok || IsZero(out)) return errors::Fail("invalid public key");
  return out;
}

}  // namespace

errors::Expected<Key> SharedSecret(const Key& priv, const Key& pub) { return X25519Key(priv).Shared(pub); }

X25519Key::X25519Key(const Key& priv) : key_(x25519Import(&priv, nullptr)) {
  std::size_t len = pub_.size();
  if (key_) EVP_PKEY_get_raw_public_key(key_, pub_.data(), &len);
}

X25519Key::X25519Key(const Key& priv, const Key& pub) : key_(x25519Import(&priv, &pub)), pub_(pub) {}

X25519Key::~X25519Key() { EVP_PKEY_free(key_); }

errors::Expected<Key> X25519Key::Shared(const Key& pub) const {
  EVP_PKEY* theirs = x25519Import(nullptr, &pub);
  auto r = derive(key_, theirs);
  EVP_PKEY_free(theirs);
  return r;
}

errors::Expected<Key> X25519Key::Shared(const X25519Public& pub) const { return derive(key_, pub.key_); }

X25519Public::X25519Public(const Key& pub) : key_(x25519Import(nullptr, &pub)) {}

X25519Public::~X25519Public() { EVP_PKEY_free(key_); }

bool IsZero(Bytes b) {
  std::uint8_t acc = 0;
  for (auto c : b) acc |= c;
  return acc == 0;
}

bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

namespace {

// The thread's BLAKE2s context, set up for every hash: a context made and
// freed per hash costs more than the hash of a handshake's few blocks.
// Finishing a hash wipes the context's state.
EVP_MD_CTX* blake2sCtx() {
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  thread_local Ctx ctx;
  return ctx.c;
}

Hash blake2s(const std::uint8_t* block, std::size_t blockLen, std::initializer_list<Bytes> parts) {
  Hash h{};
  EVP_MD_CTX* ctx = blake2sCtx();
  EVP_DigestInit_ex2(ctx, algs().blake2s, nullptr);
  if (blockLen > 0) EVP_DigestUpdate(ctx, block, blockLen);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, h.data(), &len);
  return h;
}

constexpr std::size_t Blake2sBlock = 64;

}  // namespace

Hash Blake2s(std::initializer_list<Bytes> parts) { return blake2s(nullptr, 0, parts); }

// HMAC as its definition gives it, over the digest: the handshake's keys
// are never longer than a block, and the MAC interface would set up an
// HMAC context and look the digest up by its name for every call.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  std::array<std::uint8_t, Blake2sBlock> pad{};
  Hash k{};
  Bytes kb = key;
  if (kb.size() > Blake2sBlock) {
    k = Blake2s({key});
    kb = k;
  }
  for (std::size_t i = 0; i < Blake2sBlock; i++) pad[i] = (i < kb.size() ? kb[i] : 0) ^ 0x36;
  Hash inner = blake2s(pad.data(), pad.size(), parts);
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Hash h = blake2s(pad.data(), pad.size(), {inner});
  Wipe(pad);
  Wipe(inner);
  Wipe(k);
  return h;
}

Mac Mac16(Bytes key, Bytes data) {
  Mac m{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algs().blake2smac);
  std::size_t size = m.size();
  // The output size must be given to init: set later it is ignored.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  std::size_t len = 0;
  EVP_MAC_final(ctx, m.data(), &len, m.size());
  EVP_MAC_CTX_free(ctx);
  return m;
}

void Kdf(const Hash& key, Bytes input, std::span<Hash> out) {
  Hash t0 = HmacBlake2s(key, {input});
  Hash prev{};
  for (std::size_t i = 0; i < out.size(); i++) {
    std::uint8_t n = static_cast<std::uint8_t>(i + 1);
    Bytes prevPart = i == 0 ? Bytes{} : Bytes(prev);
    prev = HmacBlake2s(t0, {prevPart, Bytes(&n, 1)});
    out[i] = prev;
  }
  Wipe(t0);
  Wipe(prev);
}

bool Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = cipherFor(key, counter, ad, true, nullptr);
  if (ctx == nullptr) return false;
  int len = 0;
  bool ok = (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out + plain.size(), &len) == 1 && tagParam(ctx, out + plain.size(), false);
  if (!ok) cipherCtxs().forget(ctx);
  return ok;
}

bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  if (sealed.size() < TagSize) return false;
  std::uint8_t none[1];
  if (out == nullptr) out = none;
  std::size_t n = sealed.size() - TagSize;
  std::uint8_t tag[TagSize];
  std::memcpy(tag, sealed.data() + n, TagSize);
  EVP_CIPHER_CTX* ctx = cipherFor(key, counter, ad, false, tag);
  if (ctx == nullptr) return false;
  int len = 0;
  bool ok = (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) == 1) &&
            EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  if (!ok) cipherCtxs().forget(ctx);
  return ok;
}

void XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad, std::uint8_t* out) {
  algs();
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce24.data(), key.data());
}

bool XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::uint8_t* out) {
  algs();
  if (nonce24.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce24.data(), key.data()) == 0;
}

std::string ToHex(Bytes b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

errors::Expected<Key> KeyFromHex(std::string_view hex) {
  Key k{};
  if (!wgkey::DecodeHexKey(hex, k)) return errors::Fail("key must be 64 hex digits");
  return k;
}

std::string KeyToBase64(const Key& k) { return jsonx::EncodeBase64(k); }

errors::Expected<Key> KeyFromBase64(std::string_view text) {
  Key k{};
  if (!wgkey::DecodeKey(text, k)) return errors::Fail("key must be 32 bytes of base64");
  return k;
}

}  // namespace qm::wg
