// Device signing as the test server speaks it: the network's chain, which
// it checks with the same rules as every node before it stores an update,
// machine signatures by trusted keys, the view of GET /machine/lock, and
// the chain news in each map.
//   GET  /machine/lock                         → the view
//   POST /machine/lock/update {"update"}       409 with the refusal's text
//   POST /machine/lock/sign {"nodeId", "sig"}  404 unknown machine, 403 not a
//                                              trusted key's signature of it
#include <algorithm>
#include <charconv>

#include "internal/client/records/lockview.h"
#include "testing/coordserver/impl.h"

namespace qm::coordtest {

namespace {

// The first client version that enforces device signing.
constexpr std::string_view kLockMinVersion = "0.8.0";

// Dotted numbers compared number by number; a missing part counts as 0.
bool versionAtLeast(std::string_view v, std::string_view min) {
  auto next = [](std::string_view& s) {
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return ec == std::errc() ? n : 0;
  };
  while (!v.empty() || !min.empty()) {
    int a = next(v), b = next(min);
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace

netio::Response Server::Impl::handleLockLocked(const std::string& what, const netio::Request& req) {
  if (what == "lock" && req.method == "GET") {
    client::LockView v;
    v.enabled = lockState.Enabled();
    v.disabled = lockState.disabled;
    v.head = lockState.head;
    v.updates = lockChain;
    v.minVersion = std::string(kLockMinVersion);
    for (const auto& key : lockState.keys) {
      client::LockKeyInfo k{.key = key};
      for (const auto& [nid, n] : nodes) {
        if (!n.info.removed && n.info.lastRequest.lockKey == key) {
          k.machineId = nid;
          k.machine = n.info.peer.name;
        }
      }
      v.trusted.push_back(std::move(k));
    }
    for (const auto& [nid, n] : nodes) {
      if (n.info.removed || n.info.loggedOut) continue;
      const client::Peer& p = n.info.peer;
      bool signedNow = lockState.VerifyNode(p.lockSig, p.nodeKey, p.id);
      v.machines.push_back({.id = p.id,
                            .name = p.name,
                            .os = p.os,
                            .clientVersion = n.info.lastRequest.clientVersion,
                            .nodeKey = p.nodeKey,
                            .signedBy = signedNow ? p.lockSig->key : "",
                            .enforces = versionAtLeast(n.info.lastRequest.clientVersion, kLockMinVersion)});
      if (v.enabled && !signedNow) v.waiting.push_back(p.name);
    }
    return jsonResponse(200, v);
  }
  if (what == "lock/update") {
    client::LockUpdateRequest body;
    if (auto d = jsonx::Unmarshal(req.body, body); !d) return errorResponse(400, d.error().message());
    auto next = lockState.Apply(body.update);
    if (!next) return errorResponse(409, next.error().message());
    lockChain.push_back(std::move(body.update));
    lockState = std::move(*next);
    bumpLocked();
    return jsonResponse(200, client::logoutRequest{});
  }
  if (what == "lock/sign") {
    client::LockSignRequest body;
    if (auto d = jsonx::Unmarshal(req.body, body); !d) return errorResponse(400, d.error().message());
    auto it = nodes.find(body.nodeId);
    if (it == nodes.end() || it->second.info.removed) return errorResponse(404, "no such machine");
    client::Peer& p = it->second.info.peer;
    if (!lockState.VerifyNode(body.sig, p.nodeKey, p.id)) {
      return errorResponse(403, "that isn't a trusted key's signature of this machine");
    }
    p.lockSig = body.sig;
    bumpLocked();
    return jsonResponse(200, client::logoutRequest{});
  }
  return errorResponse(404, "not found");
}

void Server::Impl::lockMapLocked(const client::mapRequest& m, client::mapResponse& out) const {
  if (lockChain.empty()) return;
  client::lockInfo info{.head = lockState.head};
  // What follows the node's head, or the whole chain when it has none (or
  // one this chain does not hold).
  auto from = lockChain.begin();
  if (!m.lockHead.empty()) {
    auto at = std::find_if(lockChain.begin(), lockChain.end(),
                           [&](const client::Update& u) { return lock::ID(u) == m.lockHead; });
    if (at != lockChain.end()) from = at + 1;
  }
  info.updates.assign(from, lockChain.end());
  out.lock = std::move(info);
}

}  // namespace qm::coordtest
