#include "internal/jsonx/base64.h"

#include <openssl/evp.h>

namespace qm::jsonx {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

errors::Expected<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  auto illegal = [](std::size_t at) { return errors::Fail("illegal base64 data at input byte {}", at); };
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding only in the last two places of the last group.
      if (i + 2 < text.size() || (i + 2 == text.size() && text[i + 1] != '=') || i % 4 < 2) return illegal(i);
      ++pad;
    } else if (!inAlphabet(c) || pad > 0) {
      return illegal(i);
    }
  }
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return illegal(0);
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace qm::jsonx
