// The tray's icons: the product mark drawn as PNG (the app's brand colour,
// and the grey of a node that is not connected), and a folder of the user's
// own where the status-notifier host reads them by name.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/errors.h"

namespace qm::tray {

// The mark of the app's header as a 64 x 64 PNG: a rounded square in the
// given colour with the shield cut out of it (transparent), so that the
// grey icon, the same picture in another colour with the alpha kept, shows
// the same shape.
errors::Expected<std::string> MarkPNG(std::uint8_t r, std::uint8_t g, std::uint8_t b);
inline constexpr std::uint8_t kBrand[3] = {0xfd, 0x41, 0x01};
inline constexpr std::uint8_t kGrey[3] = {138, 136, 134};

// A fresh folder for the icons inside base, "corvale-tray-" and random
// letters: created exclusively with mode 0700, so that nothing another user
// planted (a folder, a link) is used, and checked to be a directory of this
// user's that no one else may write.
errors::Expected<std::string> MakeIconDir(const std::string& base);
// Writes one icon file into a folder from MakeIconDir: created exclusively
// (mode 0600), never through a link.
errors::Expected<void> WriteIcon(const std::string& dir, const std::string& name, const std::string& bytes);
// Removes the folder and the icons in it.
void RemoveIconDir(const std::string& dir);

}  // namespace qm::tray
