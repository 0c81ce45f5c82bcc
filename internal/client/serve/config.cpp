#include "internal/client/serve/config.h"

#include <algorithm>
#include <cctype>

#include "internal/client/records/state.h"
#include "internal/netio/tcp_stream.h"
#include "internal/text/text.h"

namespace qm::client {

namespace {

// Drops "svc:" in front of a name longer than those four characters.
std::string_view cutPrefix(std::string_view s) {
  if (s.size() > 3 && s.starts_with("svc:")) s.remove_prefix(4);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port number 1..65535 written in decimal digits only.
std::optional<int> portNumber(std::string_view s) {
  if (!allDigits(s) || s.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

void ServeConfig::Set(const std::string& service, int port, const std::string& target) {
  Remove(service, port);
  entries.push_back({service, port, target});
  std::stable_sort(entries.begin(), entries.end(), [](const ServeEntry& a, const ServeEntry& b) {
    if (a.service != b.service) return a.service < b.service;
    return a.port < b.port;
  });
}

void ServeConfig::Remove(std::string_view service, int port) {
  std::string_view name = cutPrefix(service);
  std::erase_if(entries, [&](const ServeEntry& e) { return e.service == name && (port == 0 || e.port == port); });
}

std::vector<std::string> ServeConfig::Services() const {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (std::find(out.begin(), out.end(), e.service) == out.end()) out.push_back(e.service);
  }
  return out;
}

LoadedServe LoadServeConfig(const std::string& dir) {
  ServeConfig cfg;
  auto r = readJSON(joinPath(dir, kServeFile), cfg);
  return {std::move(cfg.entries), std::move(r.error)};
}

errors::Expected<void> SaveServeConfig(const std::string& dir, const std::vector<ServeEntry>& entries) {
  return writeJSON(joinPath(dir, kServeFile), ServeConfig{entries});
}

errors::Expected<ServeEntry> ParseServe(std::string_view service, int port, std::string_view target) {
  std::string name(text::TrimSpace(service));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  name = std::string(cutPrefix(name));
  if (name.empty() || name.find_first_of(" .:/") != std::string::npos) {
    return errors::Fail("--service must look like svc:web");
  }
  if (port < 1 || port > 65535) return errors::Fail("--tcp must be a port, like 443");
  std::string t(target);
  if (allDigits(t)) t = "127.0.0.1:" + t;
  auto hp = netio::SplitHostPort(t);
  if (!hp) return errors::Fail("target {} must be a port or host:port", text::Quote(t));
  const auto& [host, portText] = *hp;
  if (!portNumber(portText)) return errors::Fail("target port {} is invalid", text::Quote(portText));
  if (host.empty()) t = "127.0.0.1:" + portText;
  return ServeEntry{std::move(name), port, std::move(t)};
}

errors::Expected<std::vector<ServeEntry>> ApplyServe(const std::string& dir, const std::string& service, int port,
                                                     const std::string& target, bool remove) {
  auto loaded = LoadServeConfig(dir);
  if (loaded.error) return std::unexpected(*loaded.error);
  ServeConfig cfg{std::move(loaded.entries)};
  if (remove) {
    cfg.Remove(service, port);
  } else {
    auto e = ParseServe(service, port, target);
    if (!e) return std::unexpected(e.error());
    cfg.Set(e->service, e->port, e->target);
  }
  if (auto r = SaveServeConfig(dir, cfg.entries); !r) return std::unexpected(r.error());
  return cfg.entries;
}

}  // namespace qm::client
