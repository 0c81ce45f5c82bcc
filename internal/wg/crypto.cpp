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

errors::Expected<Key> SharedSecret(const Key& priv, const Key& pub) { return X25519Key(priv, Key{}).Shared(pub); }

namespace {

// Arithmetic modulo 2^255-19 on five limbs of 51 bits, only as much as the
// public half of a key needs: it works on public values alone (a point's
// coordinate), so it need not hide them.
using Fe = std::array<std::uint64_t, 5>;
constexpr std::uint64_t Mask51 = (std::uint64_t(1) << 51) - 1;

Fe feLoad(const std::uint8_t b[32]) {
  std::uint64_t w[4];
  std::memcpy(w, b, 32);  // little-endian machines only, as the data path
  return {w[0] & Mask51, ((w[0] >> 51) | (w[1] << 13)) & Mask51, ((w[1] >> 38) | (w[2] << 26)) & Mask51,
          ((w[2] >> 25) | (w[3] << 39)) & Mask51, (w[3] >> 12) & Mask51};
}

void feCarry(Fe& h) {
  for (int i = 0; i < 4; i++) {
    h[i + 1] += h[i] >> 51;
    h[i] &= Mask51;
  }
  h[0] += 19 * (h[4] >> 51);
  h[4] &= Mask51;
  h[1] += h[0] >> 51;
  h[0] &= Mask51;
}

// The fully reduced value, little-endian.
void feStore(std::uint8_t out[32], Fe h) {
  for (int i = 0; i < 3; i++) feCarry(h);
  // h < 2^255 now; take p off once if h >= p.
  std::uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    h[i + 1] += h[i] >> 51;
    h[i] &= Mask51;
  }
  h[4] &= Mask51;
  std::uint64_t w[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38), (h[2] >> 26) | (h[3] << 25),
                        (h[3] >> 39) | (h[4] << 12)};
  std::memcpy(out, w, 32);
}

Fe feMul(const Fe& f, const Fe& g) {
  using U = unsigned __int128;
  std::uint64_t g1 = 19 * g[1], g2 = 19 * g[2], g3 = 19 * g[3], g4 = 19 * g[4];
  U r0 = U(f[0]) * g[0] + U(f[1]) * g4 + U(f[2]) * g3 + U(f[3]) * g2 + U(f[4]) * g1;
  U r1 = U(f[0]) * g[1] + U(f[1]) * g[0] + U(f[2]) * g4 + U(f[3]) * g3 + U(f[4]) * g2;
  U r2 = U(f[0]) * g[2] + U(f[1]) * g[1] + U(f[2]) * g[0] + U(f[3]) * g4 + U(f[4]) * g3;
  U r3 = U(f[0]) * g[3] + U(f[1]) * g[2] + U(f[2]) * g[1] + U(f[3]) * g[0] + U(f[4]) * g4;
  U r4 = U(f[0]) * g[4] + U(f[1]) * g[3] + U(f[2]) * g[2] + U(f[3]) * g[1] + U(f[4]) * g[0];
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  Fe h{static_cast<std::uint64_t>(r0) & Mask51, static_cast<std::uint64_t>(r1) & Mask51,
       static_cast<std::uint64_t>(r2) & Mask51, static_cast<std::uint64_t>(r3) & Mask51,
       static_cast<std::uint64_t>(r4) & Mask51};
  h[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  h[1] += h[0] >> 51;
  h[0] &= Mask51;
  return h;
}

Fe feSquare(Fe f, int times) {
  for (int i = 0; i < times; i++) f = feMul(f, f);
  return f;
}

// z^(p-2), the inverse of z (0 for 0).
Fe feInvert(const Fe& z) {
  Fe z2 = feMul(z, z);
  Fe z9 = feMul(feSquare(z2, 2), z);
  Fe z11 = feMul(z9, z2);
  Fe z2_5 = feMul(feMul(z11, z11), z9);
  Fe z2_10 = feMul(feSquare(z2_5, 5), z2_5);
  Fe z2_20 = feMul(feSquare(z2_10, 10), z2_10);
  Fe z2_40 = feMul(feSquare(z2_20, 20), z2_20);
  Fe z2_50 = feMul(feSquare(z2_40, 10), z2_10);
  Fe z2_100 = feMul(feSquare(z2_50, 50), z2_50);
  Fe z2_200 = feMul(feSquare(z2_100, 100), z2_100);
  Fe z2_250 = feMul(feSquare(z2_200, 50), z2_50);
  return feMul(feSquare(z2_250, 5), z11);
}

// The public half of a private key. The point priv*B is worked out on the
// Edwards form of the curve, where the base point's multiples are tabled
// (about half the cost of the ladder), and mapped to the Montgomery form's
// u = (1+y)/(1-y). The ladder stays for the one scalar that fails there.
void publicOf(const Key& priv, Key& pub) {
  std::uint8_t ed[32];
  if (crypto_scalarmult_ed25519_base(ed, priv.data()) != 0) {
    crypto_scalarmult_curve25519_base(pub.data(), priv.data());
    return;
  }
  ed[31] &= 127;  // the sign of x
  Fe y = feLoad(ed);
  // 1 + y and 1 - y (adding 2p keeps the difference positive).
  Fe num = y, den{};
  num[0] += 1;
  den[0] = 0xfffffffffffda + 1 - y[0];
  for (int i = 1; i < 5; i++) den[i] = 0xffffffffffffe - y[i];
  feStore(pub.data(), feMul(num, feInvert(den)));
}

}  // namespace

X25519Key::X25519Key(const Key& priv) : priv_(priv) {
  algs();
  publicOf(priv_, pub_);
}

X25519Key::X25519Key(const Key& priv, const Key& pub) : priv_(priv), pub_(pub) {}

X25519Key::~X25519Key() { Wipe(priv_); }

errors::Expected<Key> X25519Key::Shared(const Key& pub) const {
  algs();
  Key out{};
  // Fails for an all-zero result (a low-order or non-canonical zero point).
  if (crypto_scalarmult_curve25519(out.data(), priv_.data(), pub.data()) != 0 || IsZero(out)) {
    Wipe(out);
    return errors::Fail("invalid public key");
  }
  return out;
}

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
