// The served services: which local target answers for each service name
// and port this machine publishes to the network. Kept in "serve.json" in
// the state directory; written by the service's serve requests (or the
// serve command when no service runs), read by the engine and the map loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"

namespace qm::client {

inline constexpr std::string_view kServeFile = "serve.json";

// One served port: peers connect to port on the service's virtual address,
// and the connection goes to target (host:port).
struct ServeEntry {
  std::string service;  // without "svc:", lower case
  int port = 0;
  std::string target;
  bool operator==(const ServeEntry&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("service", &ServeEntry::service), jsonx::Field("port", &ServeEntry::port),
                           jsonx::Field("target", &ServeEntry::target));
  }
};

// The entries in order of service name (byte order), then port; at most
// one per service name and port.
struct ServeConfig {
  std::vector<ServeEntry> entries;

  // Adds the entry, replacing the one of the same service and port.
  void Set(const std::string& service, int port, const std::string& target);
  // Removes the entry of the service and port, or every entry of the service
  // when port is 0. A leading "svc:" is dropped; names match exactly.
  void Remove(std::string_view service, int port);
  // The distinct service names, in entry order.
  std::vector<std::string> Services() const;

  bool operator==(const ServeConfig&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("entries", &ServeConfig::entries, jsonx::AlwaysList));
  }
};

// What loading serve.json found: the entries that decoded, and the read or
// decode error (no entries when the file is not JSON at all). A missing
// file is no error.
struct LoadedServe {
  std::vector<ServeEntry> entries;
  std::optional<errors::Error> error;
};
LoadedServe LoadServeConfig(const std::string& dir);
errors::Expected<void> SaveServeConfig(const std::string& dir, const std::vector<ServeEntry>& entries);

// What a user typed, checked: the service name without "svc:", the port,
// and the target as host:port (a bare port becomes 127.0.0.1:port).
errors::Expected<ServeEntry> ParseServe(std::string_view service, int port, std::string_view target);

// The work of a serve request: removes (service, port), or validates and
// sets the entry, then saves. Gives the entries after the change; nothing
// is saved when loading or validation fails.
errors::Expected<std::vector<ServeEntry>> ApplyServe(const std::string& dir, const std::string& service, int port,
                                                     const std::string& target, bool remove);

}  // namespace qm::client
