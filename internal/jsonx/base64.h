// Standard base64 with padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::jsonx {

std::string EncodeBase64(std::span<const std::uint8_t> data);
inline std::string EncodeBase64(std::string_view data) {
  return EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Strict about the alphabet, the length and the padding: "illegal base64
// data at input byte N" names the first offending byte.
errors::Expected<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace qm::jsonx
