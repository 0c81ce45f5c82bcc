// The emergency key file "emergency.key" in the state directory:
// {"key": base64 of the 32 bytes, "createdAt": time}, written whole with
// mode 0600. The service writes it; the service and the rescue process
// read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/lockdown/key.h"

namespace qm::lockdown {

inline constexpr std::string_view kKeyFile = "emergency.key";

// The key, or none when the file is missing. A file that is not JSON or
// whose key is not 32 bytes gives the "damaged" error; other read errors
// come as they are. createdAt, when given, receives the key's time.
errors::Expected<std::optional<Key>> ReadKeyFile(const std::string& stateDir, clock::Time* createdAt = nullptr);
errors::Expected<void> WriteKeyFile(const std::string& stateDir, const Key& key, const clock::Time& createdAt);
// Deletes the key file (no error when it is missing).
errors::Expected<void> RemoveKeyFile(const std::string& stateDir);

}  // namespace qm::lockdown
