// Ed25519 (plain: no context, no prehash) through OpenSSL, for every part
// that signs or checks: device signing and signed releases.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::ed25519 {

using Seed = std::array<std::uint8_t, 32>;  // the private key
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct KeyPair {
  Seed seed{};
  PublicKey pub{};
};

// A fresh key pair from the secure random source.
errors::Expected<KeyPair> Generate();
errors::Expected<Signature> Sign(std::span<const std::uint8_t, 32> seed, std::string_view msg);
// False for a signature that is not 64 bytes or does not verify.
bool Verify(std::span<const std::uint8_t, 32> pub, std::span<const std::uint8_t> sig, std::string_view msg);

}  // namespace qm::ed25519
