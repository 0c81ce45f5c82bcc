// Showing a received file in the session's file manager.
#pragma once

#include <string>

#include "internal/errors/errors.h"

namespace qm::desktop {

// Asks the session's file manager to open the file's folder with the file
// selected: ShowItems of org.freedesktop.FileManager1 on the session bus (or
// on the bus at busAddress, "unix:path=..."). Fails when no file manager
// answers there; the caller then opens the folder instead.
errors::Expected<void> ShowInFileManager(const std::string& path, const std::string& busAddress = "");

}  // namespace qm::desktop
