// wgcrypto: the cost of sealing and opening a transport packet with the
// device's Seal and Open, against two references in one run: the bare
// OpenSSL cipher (one context keyed once, only the nonce set per packet,
// the least the EVP interface allows) and libsodium's ChaCha20-Poly1305
// (IETF, detached tag).
//
//   wgcrypto [--size BYTES] [--packets N] [--rounds N] [--keys N]
//
// Rounds interleave the contenders, in turn first, so that load on the machine falls on all
// of them alike; the figures are medians over the rounds in ns per packet.
// --keys N seals for N peers in turn (a new key every packet). The last
// lines read "seal/openssl: R" and "open/openssl: R", R the ratio of the
// medians (1.0 is the cipher's own cost).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/wg/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

void nonceOf(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// The bare cipher: one context per key, keyed once.
struct Bare {
  std::vector<EVP_CIPHER_CTX*> enc, dec;
  explicit Bare(const std::vector<qm::wg::Key>& keys) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    for (const auto& k : keys) {
      enc.push_back(EVP_CIPHER_CTX_new());
      dec.push_back(EVP_CIPHER_CTX_new());
      EVP_EncryptInit_ex2(enc.back(), c, k.data(), nullptr, nullptr);
      EVP_DecryptInit_ex2(dec.back(), c, k.data(), nullptr, nullptr);
    }
    EVP_CIPHER_free(c);
  }
  ~Bare() {
    for (auto* c : enc) EVP_CIPHER_CTX_free(c);
    for (auto* c : dec) EVP_CIPHER_CTX_free(c);
  }
  bool seal(std::size_t k, std::uint64_t counter, std::uint8_t* p, std::size_t n) {
    std::uint8_t nonce[12];
    nonceOf(counter, nonce);
    int len = 0;
    return EVP_EncryptInit_ex2(enc[k], nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(enc[k], p, &len, p, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(enc[k], p + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(enc[k], EVP_CTRL_AEAD_GET_TAG, 16, p + n) == 1;
  }
  bool open(std::size_t k, std::uint64_t counter, std::uint8_t* p, std::size_t n) {
    std::uint8_t nonce[12];
    nonceOf(counter, nonce);
    int len = 0;
    return EVP_DecryptInit_ex2(dec[k], nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(dec[k], p, &len, p, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(dec[k], EVP_CTRL_AEAD_SET_TAG, 16, p + n) == 1 &&
           EVP_DecryptFinal_ex(dec[k], p + n, &len) == 1;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 1420, packets = 20000, rounds = 9, nkeys = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    std::size_t v = std::strtoul(argv[i + 1], nullptr, 10);
    if (f == "--size") size = v;
    else if (f == "--packets") packets = v;
    else if (f == "--rounds") rounds = v;
    else if (f == "--keys") nkeys = v;
    else {
      std::fputs("usage: wgcrypto [--size BYTES] [--packets N] [--rounds N] [--keys N]\n", stderr);
      return 2;
    }
  }
  if (argc % 2 == 0 || nkeys == 0 || packets == 0 || rounds == 0) {
    std::fputs("usage: wgcrypto [--size BYTES] [--packets N] [--rounds N] [--keys N]\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  std::vector<qm::wg::Key> keys(nkeys);
  for (auto& k : keys) qm::wg::RandomBytes(k);
  Bare bare(keys);
  std::vector<std::uint8_t> buf(size + 16, 0x5a);
  std::uint8_t* p = buf.data();

  struct Contender {
    const char* name;
    std::function<bool(std::size_t, std::uint64_t)> seal, open;
    std::vector<double> sealNs, openNs;
  };
  std::vector<Contender> cs;
  cs.push_back({"device", [&](std::size_t k, std::uint64_t c) { return qm::wg::Seal(keys[k], c, {p, size}, {}, p); },
                [&](std::size_t k, std::uint64_t c) { return qm::wg::Open(keys[k], c, {p, size + 16}, {}, p); }, {}, {}});
  cs.push_back({"openssl", [&](std::size_t k, std::uint64_t c) { return bare.seal(k, c, p, size); },
                [&](std::size_t k, std::uint64_t c) { return bare.open(k, c, p, size); }, {}, {}});
  cs.push_back({"libsodium",
                [&](std::size_t k, std::uint64_t c) {
                  std::uint8_t nonce[12];
                  nonceOf(c, nonce);
                  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + size, nullptr, p, size, nullptr, 0,
                                                                           nullptr, nonce, keys[k].data()) == 0;
                },
                [&](std::size_t k, std::uint64_t c) {
                  std::uint8_t nonce[12];
                  nonceOf(c, nonce);
                  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(p, nullptr, p, size, p + size, nullptr, 0,
                                                                           nonce, keys[k].data()) == 0;
                },
                {}, {}});

  for (std::size_t r = 0; r < rounds; r++) {
    // Each round starts with another contender, so that none always runs
    // first (colder caches) or last.
    for (std::size_t j = 0; j < cs.size(); j++) {
      auto& c = cs[(r + j) % cs.size()];
      auto t0 = Clock::now();
      for (std::size_t i = 0; i < packets; i++) {
        if (!c.seal(i % nkeys, i)) {
          std::fprintf(stderr, "wgcrypto: %s failed to seal\n", c.name);
          return 1;
        }
      }
      auto t1 = Clock::now();
      // Every packet is sealed under counter 0 and opened back in place: the
      // plaintext stays the same and each open must succeed.
      for (std::size_t i = 0; i < packets; i++) {
        std::size_t k = i % nkeys;
        if (!c.seal(k, 0) || !c.open(k, 0)) {
          std::fprintf(stderr, "wgcrypto: %s failed to open\n", c.name);
          return 1;
        }
      }
      auto t2 = Clock::now();
      double sealNs = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(packets);
      double bothNs = std::chrono::duration<double, std::nano>(t2 - t1).count() / double(packets);
      c.sealNs.push_back(sealNs);
      c.openNs.push_back(bothNs - sealNs);
    }
  }
  std::printf("%zu-byte packets, %zu key(s), %zu rounds of %zu, medians (ns per packet):\n", size, nkeys, rounds,
              packets);
  for (auto& c : cs) {
    double s = median(c.sealNs), o = median(c.openNs);
    std::printf("  %-10s seal %7.0f (%5.2f Gbit/s)  open %7.0f (%5.2f Gbit/s)\n", c.name, s, size * 8 / s, o,
                size * 8 / o);
  }
  double bs = median(cs[1].sealNs), bo = median(cs[1].openNs);
  std::printf("libsodium/openssl seal: %.2f\n", median(cs[2].sealNs) / bs);
  std::printf("seal/openssl: %.2f\n", median(cs[0].sealNs) / bs);
  std::printf("open/openssl: %.2f\n", median(cs[0].openNs) / bo);
  return 0;
}
