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
// errors ("open <path>: permission denied"); a link is not followed and
// fails with ELOOP ("open <path>: too many levels of symbolic links").
errors::Expected<std::optional<std::string>> ReadFile(const std::string& path);

// Creates the directory and every missing ancestor with the given mode;
// existing directories are left as they are.
errors::Expected<void> MkdirAll(const std::string& dir, mode_t mode);

// Replaces path with data: the parent folders are created with mode 0700, the
// bytes go to path + ".tmp" (created exclusively with mode 0600; a plain file
// left there by a writer that died is removed first, a link there fails with
// ELOOP), are flushed to disk, renamed over the target, and the folder is
// flushed. Writers of one target in this process take turns. On failure the
// previous file stays whole.
errors::Expected<void> WriteFileAtomic(const std::string& path, std::string_view data);

// Replaces path, in a folder that others may write to, with data of the
// given mode: refuses a link at path ("<path> is a symbolic link"), writes a
// temporary with an unpredictable name created exclusively in path's folder
// (never through a link), flushes it and renames it over path. A file that
// was there keeps its owner. On failure the temporary is removed and the
// previous file stays whole.
errors::Expected<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Checks a folder whose files the process trusts: whoever may write to it
// can swap them. It must be a directory itself (not a link to one: "<dir>
// is not a directory"), belong to the effective user ("<dir>
// belongs to user 1000, not 0") and grant none of the write bits in refused
// (S_IWGRP, S_IWOTH): "<dir> is writable by its group", "<dir> is writable
// by other users".
errors::Expected<void> CheckOwnedDir(const std::string& dir, mode_t refused);

}  // namespace qm::files
