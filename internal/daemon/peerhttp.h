// Small pieces shared by the service's peer listeners on the node's mesh
// address: who a caller is, and plain-text answers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/client/records/records.h"
#include "internal/netio/http_server.h"
#include "internal/peergate/peergate.h"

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

// The peer gate's answers and the host of an address.
using peergate::HostOf;
using peergate::PlainAnswer;
using peergate::Refuse;

}  // namespace qm::daemon
