#include "internal/client/mapcache.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/netaddr/netaddr.h"

namespace qm::client {

namespace {

// A node key's text: standard base64 of 32 bytes.
bool nodeKeyText(std::string_view k) {
  if (k.size() != 44 || k.back() != '=') return false;
  return std::all_of(k.begin(), k.end() - 1,
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

bool ipv4Text(std::string_view a) {
  auto addr = netaddr::Addr::Parse(a);
  return addr && addr->Is4();
}

}  // namespace

errors::Expected<void> validateMap(const mapResponse& map, const State& st) {
  if (map.self.nodeKey != st.publicKey.MarshalText()) return errors::Fail("the map is for another machine ({})", map.self.nodeKey);
  if (!ipv4Text(map.self.ipv4)) return errors::Fail("this machine's address {:?} is not an IPv4 address", map.self.ipv4);
  for (const auto& p : map.peers) {
    if (!nodeKeyText(p.nodeKey)) return errors::Fail("peer {:?} has a bad node key {:?}", p.name, p.nodeKey);
    if (!ipv4Text(p.ipv4)) return errors::Fail("peer {:?} has a bad address {:?}", p.name, p.ipv4);
  }
  return {};
}

errors::Expected<void> saveMapCache(const std::string& dir, clock::Time now, const State& st, const mapResponse& map) {
  cachedMap c{now, st.serverUrl, st.nodeId, st.publicKey.MarshalText(), map};
  c.map.relay.reset();
  return writeJSON(joinPath(dir, kMapCacheFile), c);
}

void removeMapCache(const std::string& dir) { ::unlink(joinPath(dir, kMapCacheFile).c_str()); }

std::string cacheTimeText(const clock::Time& t) {
  std::string s = t.Format();  // "2006-01-02T15:04:05..." in the time's own offset
  s.resize(std::min<std::size_t>(s.size(), 19));
  if (s.size() > 10) s[10] = ' ';
  return s;
}

loadedMapCache loadMapCache(const std::string& dir, clock::Time now, const State& st) {
  loadedMapCache out;
  cachedMap c;
  auto r = readJSON(joinPath(dir, kMapCacheFile), c);
  if (!r.exists && !r.error) return out;
  if (r.error) {
    removeMapCache(dir);
    out.reason = fmt::format("unreadable ({}); removed it", *r.error);
    return out;
  }
  const std::string nodeKey = st.publicKey.MarshalText();
  bool ours = !st.nodeToken.empty() && c.serverUrl == st.serverUrl && c.nodeId == st.nodeId &&
              c.nodeKey == nodeKey && c.map.self.nodeKey == nodeKey && !c.map.self.ipv4.empty();
  if (!ours) {
    removeMapCache(dir);
    out.reason = "it belongs to another registration of this machine; removed it";
    return out;
  }
  if (now.Sub(c.savedAt) > std::chrono::hours(24 * kMapCacheDays)) {
    out.reason = fmt::format("it is from {}, older than {} days; ignoring it", cacheTimeText(c.savedAt), kMapCacheDays);
    return out;
  }
  out.savedAt = c.savedAt;
  out.usable = true;
  out.map = std::move(c.map);
  return out;
}

}  // namespace qm::client
