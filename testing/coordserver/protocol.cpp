// The coordination protocol as the test server speaks it: registration,
// browser login, the long-polled map and logout. Later protocol paths
// (device signing, certificates, agent jobs, terminals ...) belong here too.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "internal/version/version.h"
#include "testing/coordserver/impl.h"

namespace qm::coordtest {
namespace {

using netio::Request;
using netio::Response;

clock::Time now() { return clock::Time::FromSys(std::chrono::system_clock::now()); }

// Up to this many entries that come, go or change are edited into the
// joined text where it is; more make it again.
constexpr std::size_t kJoinedEdits = 32;

std::string bearer(const Request& req) {
  std::string_view h = req.Get("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.substr(0, prefix.size()) != prefix) return {};
  return std::string(h.substr(prefix.size()));
}

// A host name turned into a machine name: lower case letters, digits and
// dashes.
std::string machineName(std::string_view host) {
  std::string out;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) out += static_cast<char>(std::tolower(u));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "node";
  return out;
}

}  // namespace

std::string meshAddress(std::uint64_t n) {
  std::uint64_t host = ((n - 1) / 254) * 256 + (n - 1) % 254 + 1;
  return fmt::format("100.{}.{}.{}", 64 + ((host >> 16) & 63), (host >> 8) & 255, host & 255);
}

netio::Response Server::Impl::handleProtocol(const task::Context& ctx, const Request& req) {
  auto seg = splitPath(req.Path());

  // The login page a person opens, and its approve button.
  if (seg.size() >= 2 && seg[0] == "login") {
    std::string id(seg[1]);
    std::unique_lock lock(mu);
    auto it = logins.find(id);
    if (it == logins.end()) return errorResponse(404, "no such login");
    if (seg.size() == 3 && seg[2] == "approve" && req.method == "POST") {
      it->second.info.approved = true;
      cv.notify_all();
      Response r(200);
      r.body = "approved\n";
      return r;
    }
    Response r(200);
    r.Set("Content-Type", "text/html; charset=utf-8");
    r.body = fmt::format("<!doctype html><title>Add {0}</title><p>Add {0} to the network?</p>"
                         "<form method=post action=\"/login/{1}/approve\"><button>Approve</button></form>\n",
                         it->second.info.hostname, id);
    return r;
  }

  if (seg.size() < 2 || seg[0] != "machine") return errorResponse(404, "not found");
  std::string what(seg[1]);
  for (std::size_t i = 2; i < seg.size(); ++i) what += "/" + std::string(seg[i]);
  // Feature calls and the lock status fetch with GET; everything else is a POST.
  if (req.method != "POST" && req.method != "GET") {
    return errorResponse(405, "method not allowed");
  }

  // Switches that make every protocol request misbehave.
  {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    while (stalled && !ctx.Done()) cv.wait(lock);
    if (ctx.Done()) return errorResponse(503, "stalled");
    if (failCount != 0) {
      if (failCount > 0) failCount--;
      return errorResponse(failStatus, fmt::format("failing on purpose ({})", failStatus));
    }
  }

  // A new node, or the same one again: by its token or its node key.
  auto joinLocked = [&](const client::registerRequest& r, const authKey& key) -> nodeState& {
    nodeState* found = nullptr;
    if (!r.nodeToken.empty()) {
      if (auto t = tokens.find(r.nodeToken); t != tokens.end()) found = &nodes[t->second];
    }
    if (found == nullptr) {
      for (auto& [id, n] : nodes) {
        if (!n.info.removed && n.info.peer.nodeKey == r.nodeKey) found = &n;
      }
    }
    if (found == nullptr) {
      std::uint64_t n = nextNode++;
      std::string id = fmt::format("n{}", n);
      nodeState& ns = nodes[id];
      ns.info.peer.id = id;
      ns.info.peer.ipv4 = meshAddress(n);
      std::string base = machineName(r.hostname), name = base;
      std::set<std::string> taken;
      for (const auto& [_, o] : nodes) taken.insert(o.info.peer.name);
      for (int i = 2; taken.contains(name); ++i) name = fmt::format("{}-{}", base, i);
      ns.info.peer.name = name;
      ns.info.peer.fqdn = name + "." + opts.domain;
      ns.info.peer.pending = key.pending;
      ns.info.peer.user = key.user;
      found = &ns;
    }
    nodeState& ns = *found;
    if (!ns.info.token.empty()) tokens.erase(ns.info.token);
    ns.info.token = randomHex(32);
    tokens[ns.info.token] = ns.info.peer.id;
    ns.info.removed = ns.info.keyExpired = ns.info.loggedOut = false;
    ns.info.peer.hostname = r.hostname;
    ns.info.peer.os = r.os;
    ns.info.peer.nodeKey = r.nodeKey;
    ns.info.peer.discoKey = r.discoKey;
    ns.info.peer.endpoints = r.endpoints;
    ns.info.peer.lastSeen = now();
    stats.registrations++;
    bumpLocked();
    return ns;
  };
  auto registered = [&](const nodeState& ns) {
    return jsonResponse(200, client::registerResponse{ns.info.token, ns.info.peer, opts.domain});
  };

  if (what == "register") {
    client::registerRequest r;
    if (auto d = jsonx::Unmarshal(req.body, r); !d) return errorResponse(400, d.error().message());
    std::lock_guard lock(mu);
    auto k = authKeys.find(r.authKey);
    if (r.authKey.empty() || k == authKeys.end()) return errorResponse(401, "invalid auth key");
    return registered(joinLocked(r, k->second));
  }

  if (what == "login") {
    client::registerRequest r;
    if (auto d = jsonx::Unmarshal(req.body, r); !d) return errorResponse(400, d.error().message());
    loginState l;
    l.info.id = randomHex(8);
    l.info.pollToken = randomHex(16);
    l.info.hostname = r.hostname;
    l.req = r;
    l.expires = now().Add(opts.loginTTL);
    client::loginStartResponse out{baseURL(req) + "/login/" + l.info.id, l.info.pollToken, l.expires};
    std::lock_guard lock(mu);
    logins[l.info.id] = std::move(l);
    return jsonResponse(200, out);
  }

  if (what == "login/wait") {
    client::loginWaitRequest w;
    if (auto d = jsonx::Unmarshal(req.body, w); !d) return errorResponse(400, d.error().message());
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    stats.loginWaits++;
    cv.notify_all();
    auto find = [&]() -> loginState* {
      for (auto& [id, l] : logins) {
        if (l.info.pollToken == w.pollToken) return &l;
      }
      return nullptr;
    };
    if (find() == nullptr) return errorResponse(404, "unknown poll token");
    auto news = [&] {
      loginState* l = find();
      return l == nullptr || l->info.approved || l->info.expired || now().After(l->expires);
    };
    waitLocked(lock, ctx, task::SteadyClock::now() + opts.hold, news);
    loginState* l = find();
    if (l == nullptr) return errorResponse(404, "unknown poll token");
    if (l->info.expired || now().After(l->expires)) {
      l->info.expired = true;
      return errorResponse(410, "login link expired");
    }
    if (!l->info.approved) return jsonResponse(200, client::registerResponse{});
    client::registerRequest r = l->req;
    logins.erase(l->info.id);
    return registered(joinLocked(r, authKey{}));
  }

  // Everything below needs the node token.
  std::string token = bearer(req);
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  auto t = tokens.find(token);
  if (token.empty() || t == tokens.end()) return errorResponse(401, "unknown node token");
  std::string id = t->second;
  auto refusal = [&]() -> std::optional<Response> {
    const nodeState& ns = nodes[id];
    if (ns.info.removed) return errorResponse(401, "this machine was removed from the network");
    if (ns.info.loggedOut) return errorResponse(401, "this machine signed out");
    if (ns.info.keyExpired) return errorResponse(403, "key expired");
    return std::nullopt;
  };
  if (auto r = refusal()) return *r;

  if (what == "lock" || what.starts_with("lock/")) return handleLockLocked(what, req);
  if (auto r = handleFeatureLocked(req, id, what)) return *r;
  if (req.method != "POST") return errorResponse(405, "method not allowed");

  if (what == "logout") {
    nodes[id].info.loggedOut = true;
    nodes[id].info.peer.online = false;
    tokens.erase(token);
    stats.logouts++;
    bumpLocked();
    return jsonResponse(200, client::logoutRequest{});
  }

  if (what == "map") {
    client::mapRequest m;
    if (auto d = jsonx::Unmarshal(req.body, m); !d) return errorResponse(400, d.error().message());
    {
      client::Peer& p = nodes[id].info.peer;
      // Advertised routes are approved as they come.
      bool moved = p.endpoints != m.endpoints || p.discoKey != m.discoKey || !p.online || p.routes != m.routes;
      p.endpoints = m.endpoints;
      p.routes = m.routes;
      if (!m.discoKey.empty()) p.discoKey = m.discoKey;
      p.online = true;
      p.lastSeen = now();
      nodes[id].info.lastRequest = m;
      nodes[id].info.polls++;
      // A connector's report replaces what it said before about the
      // applications it names.
      for (const auto& [app, names] : m.appAddrs) {
        auto& had = appAddrs[id][app];
        if (had != names) {
          had = names;
          moved = true;
        }
      }
      if (moved) bumpLocked();
    }
    stats.heldPolls++;
    cv.notify_all();
    waitLocked(lock, ctx, task::SteadyClock::now() + opts.hold,
               [&] { return version > m.since || refusal().has_value(); });
    stats.heldPolls--;
    cv.notify_all();
    if (ctx.Done()) return errorResponse(503, "client gone");
    if (auto r = refusal()) return *r;

    auto text = mapTextLocked(id, m);
    if (!text) return errorResponse(500, text.error().message());
    stats.mapsServed++;
    cv.notify_all();
    Response r(200);
    r.body = std::move(*text);
    r.Set("Content-Type", "application/json");
    return r;
  }

  return errorResponse(404, "not found");
}

errors::Expected<std::string> Server::Impl::mapTextLocked(const std::string& id, const client::mapRequest& m) {
  client::mapResponse out;
  out.version = version;
  out.domain = opts.domain;
  const nodeState& self = nodes[id];
  out.self = self.info.peer;
  out.relay = relay;
  // The test relay admits a machine by a ticket that names its node key.
  if (out.relay && out.relay->ticket.empty()) out.relay->ticket = self.info.peer.nodeKey;
  out.stun = stun;
  out.filter = filter;
  out.flowLogs = flowLogs;
  out.dns = dns;
  out.services = services;
  appsForLocked(id, out);
  out.features = self.features.value_or(features);
  lockMapLocked(m, out);
  decorateMapLocked(id, out);
  auto seen = [&](const std::string& oid, const nodeState& n) {
    return oid != id && !n.info.removed && !n.info.loggedOut && !n.info.peer.pending;
  };
  if (editMaps) {
    for (const auto& [oid, n] : nodes) {
      if (seen(oid, n)) out.peers.push_back(n.info.peer);
    }
    editMaps(out);
    return jsonx::Marshal(out);
  }

  // The peers' texts go in where the map without peers has its null list:
  // a quotation mark right after a comma is never inside a text, and the
  // first member so named follows "self", which has none of that name.
  auto text = jsonx::Marshal(out);
  if (!text) return text;
  constexpr std::string_view noPeers = ",\"peers\":null";
  std::size_t at = text->find(noPeers);
  if (at == std::string::npos) return errors::Fail("map without its peers member");
  at += noPeers.size() - 4;  // at "null"

  // The joined texts brought up to date: a machine's text is made again when
  // its record changed; the others are copied from the last joined text, a
  // run at a time.
  std::vector<joinedText> nextAt;
  nextAt.reserve(nodes.size());
  bool same = true;
  std::size_t k = 0;  // in joinedAt
  for (auto& [oid, n] : nodes) {
    while (k < joinedAt.size() && joinedAt[k].id < oid) {
      k++;
      same = false;
    }
    bool had = k < joinedAt.size() && joinedAt[k].id == oid;
    if (had) k++;
    if (n.info.removed || n.info.loggedOut || n.info.peer.pending) {
      same = same && !had;
      continue;
    }
    bool changed = n.text.empty() || n.textOf != n.info.peer;
    if (changed) {
      auto t = jsonx::Marshal(n.info.peer);
      if (!t) return t;
      n.text = std::move(*t);
      n.textOf = n.info.peer;
    }
    if (had && !changed) {
      nextAt.push_back(joinedAt[k - 1]);
    } else {
      nextAt.push_back({oid, std::string::npos, n.text.size()});  // not in the last joined text
      same = false;
    }
  }
  if (k < joinedAt.size()) same = false;
  std::size_t edits = 0;  // entries that come, go or change
  {
    std::size_t unchanged = 0;
    for (const joinedText& e : nextAt) {
      if (e.at == std::string::npos) edits++;
      else unchanged++;
    }
    edits += joinedAt.size() - unchanged;
  }
  if (!same && !joinedAt.empty() && edits <= kJoinedEdits) {
    // A few edits are made in place: the text from the cursor on is the
    // last joined text's entries not yet passed, in order.
    std::size_t i = 0, cursor = 0;
    for (joinedText& e : nextAt) {
      while (i < joinedAt.size() && (joinedAt[i].id < e.id || (joinedAt[i].id == e.id && e.at == std::string::npos))) {
        joined.erase(cursor, joinedAt[i].len + 1);
        i++;
      }
      if (e.at == std::string::npos) {
        joined.insert(cursor, nodes[e.id].text);
        joined.insert(cursor + e.len, 1, ',');
      } else {
        i++;
      }
      e.at = cursor;
      cursor += e.len + 1;
    }
    joined.resize(cursor);
    joinedAt = std::move(nextAt);
  } else if (!same) {
    // Made in the room of the one before the last, which was written already.
    std::string next = std::move(joinedSpare);
    next.clear();
    next.reserve(joined.size() + joined.size() / 8 + 1024);
    std::size_t runFrom = 0, runTo = 0;  // a run of the last joined text still to copy
    auto flush = [&] {
      next.append(joined, runFrom, runTo - runFrom);
      runFrom = runTo = 0;
    };
    std::size_t pos = 0;
    for (joinedText& e : nextAt) {
      if (e.at != std::string::npos) {
        if (runTo != e.at) {
          flush();
          runFrom = runTo = e.at;
        }
        runTo += e.len + 1;
      } else {
        flush();
        next += nodes[e.id].text;
        next += ',';
      }
      e.at = pos;
      pos += e.len + 1;
    }
    flush();
    joinedSpare = std::move(joined);
    joined = std::move(next);
    joinedAt = std::move(nextAt);
  }

  // This machine's map: all the texts but its own.
  std::string_view all(joined);
  std::string_view before = all, after;
  auto own = std::lower_bound(joinedAt.begin(), joinedAt.end(), id,
                              [](const joinedText& e, const std::string& v) { return e.id < v; });
  if (own != joinedAt.end() && own->id == id) {
    before = all.substr(0, own->at);
    after = all.substr(own->at + own->len + 1);
  }
  if (before.size() + after.size() == 0) return text;
  // With room to spare, so that the next answer, a little longer when a
  // machine comes, fits in the memory this one gives back.
  std::string whole;
  std::size_t size = text->size() + before.size() + after.size() + 2;
  whole.reserve(size + size / 16);
  whole.append(*text, 0, at);
  whole += '[';
  whole += before;
  whole += after;
  whole.back() = ']';
  whole.append(*text, at + 4);
  return whole;
}

void Server::Impl::appsForLocked(const std::string& id, client::mapResponse& out) const {
  for (const AppSpec& a : apps) {
    client::AppInfo info{.id = a.id, .name = a.name, .domains = a.domains};
    for (const std::string& c : a.connectors) {
      if (c == id) out.connector.push_back({.id = a.id, .name = a.name, .domains = a.domains});
      auto n = nodes.find(c);
      if (n == nodes.end() || n->second.info.removed) continue;
      info.connectors.push_back(n->second.info.peer.nodeKey);
      auto rep = appAddrs.find(c);
      if (rep == appAddrs.end()) continue;
      auto names = rep->second.find(a.id);
      if (names == rep->second.end()) continue;
      for (const auto& [name, list] : names->second) {
        auto& all = info.addrs[name];
        for (const std::string& t : list) {
          if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
        }
      }
    }
    out.apps.push_back(std::move(info));
  }
}

}  // namespace qm::coordtest
