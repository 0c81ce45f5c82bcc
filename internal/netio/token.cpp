#include "internal/netio/token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace qm::netio {

std::string NewToken() {
  unsigned char b[16];
  // Without randomness no token: SameToken then matches nothing, which
  // keeps the route closed.
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool SameToken(std::string_view presented, std::string_view expected) {
  return !expected.empty() && presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace qm::netio
