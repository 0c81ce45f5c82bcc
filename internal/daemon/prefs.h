// The service's own preferences, kept in "prefs.json" in the state
// directory (not the routing preferences of the control client).
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/logger/logger.h"

namespace qm::daemon {

inline constexpr std::string_view kPrefsFile = "prefs.json";

struct Prefs {
  bool wantRunning = true;  // the user wants the tunnel up
  std::string serverUrl;    // chosen at the last login
  bool agentsOff = false;   // agent jobs are refused on this machine
  bool terminal = false;    // remote terminal sessions are allowed
  jsonx::Raw lockdown;      // the lockdown preferences; empty when absent
  std::uint32_t owner = 0;  // the local user who brought the node up; 0: none
  bool operator==(const Prefs&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("wantRunning", &Prefs::wantRunning),
                           jsonx::Field("serverUrl", &Prefs::serverUrl, jsonx::OmitEmpty),
                           jsonx::Field("agentsOff", &Prefs::agentsOff, jsonx::OmitEmpty),
                           jsonx::Field("terminal", &Prefs::terminal, jsonx::OmitEmpty),
                           jsonx::Field("lockdown", &Prefs::lockdown, jsonx::OmitEmpty),
                           jsonx::Field("owner", &Prefs::owner, jsonx::OmitEmpty));
  }
};

// Reads "prefs.json" in dir over the defaults. A missing file gives the
// defaults. A file that cannot be read gives the defaults and a log line. A
// file that does not decode is moved aside to "prefs.json.corrupt" (so the
// user's settings are not lost to the next save) and logged; the defaults
// apply.
Prefs ReadPrefs(const std::string& dir, const logger::Logf& logf);

// Writes the preferences as JSON indented by two spaces through a ".tmp"
// file of mode 0600 renamed over "prefs.json".
errors::Expected<void> WritePrefs(const std::string& dir, const Prefs& prefs);

}  // namespace qm::daemon
