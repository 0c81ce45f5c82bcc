// Small pieces shared by the service's peer listeners on the node's mesh
// address: who a caller is, and plain-text answers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/client/records/records.h"
#include "internal/netio/http_server.h"

namespace qm::daemon {

inline bool HasFeature(const client::Status& st, std::string_view f) {
  return std::find(st.features.begin(), st.features.end(), f) != st.features.end();
}

// The peer of this node's own user at that mesh address.
inline const client::Peer* OwnPeer(const client::Status& st, const std::string& ip) {
  if (st.self.user.empty()) return nullptr;
  for (const auto& p : st.peers) {
    if (p.ipv4 == ip && !p.user.empty() && p.user == st.self.user) return &p;
  }
  return nullptr;
}

// The host of "host:port" or "[v6]:port".
inline std::string HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(addr.substr(0, addr.rfind(':')));
}

// A plain-text answer of one sentence.
inline netio::Response PlainAnswer(int status, std::string_view text) {
  netio::Response r(status);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

inline netio::Admission Refuse(netio::Response r) {
  netio::Admission a;
  a.refuse = std::move(r);
  return a;
}

}  // namespace qm::daemon
