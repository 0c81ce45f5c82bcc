#include "internal/client/mapread.h"

#include "internal/client/api.h"
#include "internal/jsonx/jsonx.h"

namespace qm::client {

void mapReader::forget() {
  index_.clear();
  held_.clear();
  kept_ = false;
}

void mapReader::Keep(mapResponse&& m) {
  held_ = std::move(m.peers);
  kept_ = held_.size() == index_.size();
  if (!kept_) forget();
}

errors::Expected<void> mapReader::Read(mapResponse& out) {
  std::string_view text = api::firstJSONValue(texts_[next_]);
  // The last map's peers and their texts; they are this Read's to take.
  std::vector<Peer> held = std::move(held_);
  auto index = std::move(index_);
  const bool have = kept_;
  forget();
  reused_ = 0;

  auto whole = [&]() -> errors::Expected<void> {
    mapResponse m;
    if (auto r = jsonx::Unmarshal(text, m); !r) return r;
    out = std::move(m);
    return {};
  };

  // The map without its peers is read as a whole, with null in the list's
  // place; then each peer, from its own text unless the last map had it.
  auto span = jsonx::FindList(text, "peers");
  if (!span) return whole();
  std::string rest;
  rest.reserve(text.size() - (span->end - span->begin) + 4);
  rest.append(text.substr(0, span->begin)).append("null").append(text.substr(span->end));
  mapResponse m;
  if (!jsonx::Unmarshal(rest, m)) return whole();

  std::unordered_map<std::string_view, std::size_t> next;
  next.reserve(span->elements.size());
  m.peers.reserve(span->elements.size());
  std::vector<bool> taken(have ? held.size() : 0, false);
  for (std::string_view e : span->elements) {
    std::size_t at = m.peers.size();
    bool fresh = next.try_emplace(e, at).second;
    if (have && fresh) {
      if (auto it = index.find(e); it != index.end() && !taken[it->second]) {
        taken[it->second] = true;
        m.peers.push_back(std::move(held[it->second]));
        reused_++;
        continue;
      }
    }
    Peer p;
    // A peer that does not read alone makes the whole text read, which
    // gives its error.
    if (!jsonx::Unmarshal(e, p)) {
      reused_ = 0;
      return whole();
    }
    m.peers.push_back(std::move(p));
  }
  // A text listed twice stands for its first peer.
  index_ = std::move(next);
  next_ = 1 - next_;
  out = std::move(m);
  return {};
}

}  // namespace qm::client
