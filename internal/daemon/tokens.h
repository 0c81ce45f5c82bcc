// The local API's access tokens and the files that hand them to local
// programs: "localapi.token" (the access token, readable by the token group)
// and "localapi.root-token" beside it (root only).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/daemon/localapi/api.h"
#include "internal/errors/errors.h"

namespace qm::daemon {

// A fresh token: 26 characters of the base32 alphabet from the secure
// random source (130 bits).
std::string NewToken();

// Writes the access token: the folder is created (0755) when missing and
// must belong to the service's user and not be writable by its group or
// others (nor be a link); the
// token goes to a new ".tmp" file (created exclusively, never through a
// link, mode 0600) that is given to root and the token group with mode 0640
// when the group exists, and is then renamed over the path.
errors::Expected<void> writeToken(const std::string& path, const std::string& token);
// The root token: as writeToken, but the file stays 0600 for the service's
// user.
errors::Expected<void> writeRootToken(const std::string& path, const std::string& token);

// The writer behind both: group is the group that may read the file
// (0640, owner root), or none for a file of the service's user alone (0600).
// When the ownership change fails the file stays 0600.
errors::Expected<void> writeTokenFile(const std::string& path, const std::string& token, std::optional<gid_t> group);

// The group that may read the token file: "corvale", else "admin".
std::optional<gid_t> tokenGroup();

// Compares two tokens in constant time for tokens of equal length.
bool tokenEqual(std::string_view got, std::string_view want);

}  // namespace qm::daemon
