// Records of the coordination server's feature calls: power tasks and wake
// requests, remote-screen links, the clipboard and remote-screen sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/clock/time.h"
#include "internal/jsonx/field.h"

namespace qm::client {

// A power task: a machine to wake, or a restart of this one.
struct PowerTask {
  std::string kind;
  std::string machine;
  std::vector<std::string> macs;
  std::vector<std::string> networks;  // IPv4 prefixes on which to send
  std::string entry;                  // boot entry for a restart
  std::string entryName;
  bool operator==(const PowerTask&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("kind", &PowerTask::kind), Field("machine", &PowerTask::machine, OmitEmpty),
                           Field("macs", &PowerTask::macs, OmitEmpty), Field("networks", &PowerTask::networks, OmitEmpty),
                           Field("entry", &PowerTask::entry, OmitEmpty),
                           Field("entryName", &PowerTask::entryName, OmitEmpty));
  }
};

struct WakeVia {
  std::string machine;
  std::string state;
  bool operator==(const WakeVia&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("machine", &WakeVia::machine), jsonx::Field("state", &WakeVia::state));
  }
};

// The answer of a wake request.
struct WakeResult {
  std::string id;
  std::string machine;
  std::vector<WakeVia> via;
  bool operator==(const WakeResult&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("id", &WakeResult::id), jsonx::Field("machine", &WakeResult::machine),
                           jsonx::Field("via", &WakeResult::via));
  }
};

// The machine behind a remote-screen id.
struct RemoteHost {
  std::string name;
  std::string ipv4;
  std::string os;
  bool online = false;
  bool operator==(const RemoteHost&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("name", &RemoteHost::name), Field("ipv4", &RemoteHost::ipv4),
                           Field("os", &RemoteHost::os), Field("online", &RemoteHost::online));
  }
};

}  // namespace qm::client
