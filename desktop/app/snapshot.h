// Reading the status document the app keeps (the page's subset of the
// service's): members that may be missing or of another type read as empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::desktop {

inline std::string str(const nlohmann::json& o, std::string_view k) {
  if (!o.is_object()) return "";
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool flag(const nlohmann::json& o, std::string_view k) {
  if (!o.is_object()) return false;
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

inline bool hasFeatureIn(const nlohmann::json& snap, std::string_view name) {
  auto it = snap.find("features");
  if (it == snap.end() || !it->is_array()) return false;
  for (const auto& f : *it)
    if (f.is_string() && f.get<std::string>() == name) return true;
  return false;
}

inline std::vector<std::string> featuresOf(const nlohmann::json& snap) {
  std::vector<std::string> out;
  auto it = snap.find("features");
  if (it != snap.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

// "ip:port", with an IPv6 address in brackets.
inline std::string joinHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

}  // namespace qm::desktop
