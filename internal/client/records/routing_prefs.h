// The routing preferences: what this machine offers (subnet routes, exit
// node) and what it takes from others (an exit node, their subnet routes,
// strict mode). Kept in "routing.json" in the state directory and shared by
// every program; every writer validates with ParseRoutes and Clean, whose
// messages reach users unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/state.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"

namespace qm::client {

inline constexpr std::string_view kRoutingFile = "routing.json";

// The control client's routing preferences; members that are empty or false
// are left out of the file.
struct Prefs {
  std::vector<std::string> advertiseRoutes;  // IPv4 network prefixes, canonical text
  bool advertiseExitNode = false;
  std::string exitNode;  // a machine name, fully qualified name, host name or mesh IPv4 address
  bool rejectRoutes = false;
  bool exitNodeStrict = false;  // block internet traffic while the exit node can't be used

  // The offered routes, then "0.0.0.0/0" when this machine offers itself as
  // an exit node; an empty list (never absent) with nothing to offer.
  std::vector<std::string> Advertised() const;
  // The change key of the preferences: "10.0.0.0/24,0.0.0.0/0|laptop|false true".
  std::string signature() const;
  // The preferences checked and normalised; on error the value must not be used.
  errors::Expected<Prefs> Clean() const;

  bool operator==(const Prefs&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("advertiseRoutes", &Prefs::advertiseRoutes, OmitEmpty),
                           Field("advertiseExitNode", &Prefs::advertiseExitNode, OmitEmpty),
                           Field("exitNode", &Prefs::exitNode, OmitEmpty),
                           Field("rejectRoutes", &Prefs::rejectRoutes, OmitEmpty),
                           Field("exitNodeStrict", &Prefs::exitNodeStrict, OmitEmpty));
  }
};

// Reads routing.json in dir; a missing file gives empty preferences and no
// error. On error the value holds what was decoded.
Loaded<Prefs> LoadPrefs(const std::string& dir);
errors::Expected<void> SavePrefs(const std::string& dir, const Prefs& p);

// A comma-separated list of IPv4 network prefixes, sorted by text without
// repeats; blanks around entries and empty entries are passed over.
errors::Expected<std::vector<std::string>> ParseRoutes(std::string_view text);

}  // namespace qm::client
