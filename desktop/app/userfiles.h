// The app's own files in the user's configuration folder (settings,
// sessions, the approver's record): read leniently, replaced whole.
#pragma once

#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/files/files.h"

namespace qm::desktop {

// The file's JSON; none when it is missing, unreadable or not JSON.
inline std::optional<nlohmann::json> ReadUserFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  auto j = nlohmann::json::parse(f, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Replaces the file (0600, its folder made 0700) whole: a reader, or the
// app after a crash, sees either the old or the new text.
inline errors::Expected<void> WriteUserFile(const std::string& path, const std::string& text) {
  if (auto w = files::WriteFileAtomic(path, text); !w)
    return errors::Fail(errors::Wrapf(w.error(), "save {}: {}", path, w.error()));
  return {};
}

}  // namespace qm::desktop
