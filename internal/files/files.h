// Reading and replacing small state files. A reader sees either the old or
// the new whole file: writes go to a temporary beside the target, reach the
// disk, and are then renamed over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/errors/errors.h"

namespace qm::files {

// The whole file, or nullopt when it does not exist. Other failures are
// errors ("open <path>: permission denied").
errors::Expected<std::optional<std::string>> ReadFile(const std::string& path);

// Creates the directory and every missing ancestor with the given mode;
// existing directories are left as they are.
errors::Expected<void> MkdirAll(const std::string& dir, mode_t mode);

// Replaces path with data: the parent folders are created with mode 0700, the
// bytes go to path + ".tmp" (opened without following links, mode 0600 even
// when the temporary existed), are flushed to disk, renamed over the target,
// and the folder is flushed. Writers of one target in this process take
// turns. On failure the previous file stays whole.
errors::Expected<void> WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace qm::files
