// The approver key of a Linux desktop: a P-256 private key in a file of the
// user's own ("approver.key" in the app's per-user folder, mode 0600), kept
// as an encrypted PKCS#8 PEM (AES-256-CBC under a key derived from the
// user's passphrase with scrypt). Every signature needs the passphrase, so
// each use is confirmed by the person at the keyboard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::desktop {

// The key's `format` in "approver.json", in the key the service sends on and
// in every signature it makes.
inline constexpr std::string_view kApproverKeyFormat = "p256";
inline constexpr std::string_view kApproverKeyFile = "approver.key";

// The key file's contents could not be decrypted with the given passphrase.
extern const errors::Error ErrWrongPassphrase;
// There is no key file.
extern const errors::Error ErrNoApproverKey;

struct NewApproverKey {
  std::string pem;                      // the encrypted private key
  std::vector<std::uint8_t> publicKey;  // the uncompressed point (65 bytes)
};

// Makes a fresh key encrypted under passphrase (which must not be empty).
errors::Expected<NewApproverKey> GenerateApproverKey(std::string_view passphrase);

// Writes the encrypted key to dir/approver.key with mode 0600, replacing an
// earlier one whole.
errors::Expected<void> StoreApproverKey(const std::string& dir, std::string_view pem);

// Reads dir/approver.key: ErrNoApproverKey when it is missing; refused when
// it is a link, not a regular file, has other names, belongs to another user
// or is open to the group or others.
errors::Expected<std::string> LoadApproverKey(const std::string& dir);

// Decrypts pem with passphrase (ErrWrongPassphrase when it does not open the
// key), checks that it is the key whose public point is publicKey, and
// signs data with ECDSA over SHA-256 (DER).
errors::Expected<std::vector<std::uint8_t>> SignWithApproverKey(std::string_view pem, std::string_view passphrase,
                                                                const std::vector<std::uint8_t>& publicKey,
                                                                std::string_view data);

// Removes dir/approver.key; a failure is ignored.
void RemoveApproverKey(const std::string& dir);

// Wipes a passphrase held in memory.
void Wipe(std::string& secret);

}  // namespace qm::desktop
