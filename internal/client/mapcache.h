// The offline map cache, lastmap.json: the last network map of this
// registration, used once per Run when the coordinator cannot be reached.
#pragma once

#include <string>

#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/clock/time.h"
#include "internal/errors/errors.h"

namespace qm::client {

inline constexpr std::string_view kMapCacheFile = "lastmap.json";
inline constexpr int kMapCacheDays = 30;

// The file's record; every member is always written.
struct cachedMap {
  clock::Time savedAt;
  std::string serverUrl;
  std::string nodeId;
  std::string nodeKey;
  mapResponse map;  // without its relay
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("savedAt", &cachedMap::savedAt), Field("serverUrl", &cachedMap::serverUrl),
                           Field("nodeId", &cachedMap::nodeId), Field("nodeKey", &cachedMap::nodeKey),
                           Field("map", &cachedMap::map));
  }
};

// Whether the map may be saved: it describes this registration's machine
// (its node key, an IPv4 address) and every peer has a node key and an IPv4
// address. A map the cache would refuse on reading is never written over a
// good one.
errors::Expected<void> validateMap(const mapResponse& map, const State& st);

// Writes the map without its relay (its ticket never reaches the disk).
errors::Expected<void> saveMapCache(const std::string& dir, clock::Time now, const State& st, const mapResponse& map);
// Removes lastmap.json; errors are ignored.
void removeMapCache(const std::string& dir);

struct loadedMapCache {
  clock::Time savedAt;
  bool usable = false;
  std::string reason;  // why a file was not used; empty when there was none
  mapResponse map;
};

// Reads the cache of this registration. Damaged files and those of another
// registration are removed; files older than 30 days are kept but not used.
loadedMapCache loadMapCache(const std::string& dir, clock::Time now, const State& st);

// A save time as the log lines print it: "2006-01-02 15:04:05" in its own
// offset.
std::string cacheTimeText(const clock::Time& t);

}  // namespace qm::client
