#include "internal/client/mapread.h"

#include "internal/client/api.h"
#include "internal/jsonx/jsonx.h"

namespace qm::client {

std::size_t mapReader::textHash::operator()(std::string_view s) const {
  // A peer's text tells itself from the others' near its start (its id and
  // name); texts that hash alike are told apart by comparing them whole.
  constexpr std::size_t kHead = 48, kTail = 16;
  std::hash<std::string_view> h;
  std::size_t v = h(s.substr(0, kHead)) ^ (s.size() * 0x9E3779B97F4A7C15ull);
  if (s.size() > kHead) v ^= h(s.substr(s.size() - kTail)) * 31;
  return v;
}

void mapReader::forget() {
  index_.clear();
  held_.clear();
  kept_ = false;
}

void mapReader::makeRoom(std::size_t size) {
  // Memory is written once when it is taken, here, rather than while a map
  // is awaited: touching megabytes for the first time costs more than
  // copying them.
  std::string& next = texts_[next_];
  std::size_t want = size + size / 8;
  if (next.capacity() < want) {
    next.clear();
    next.resize(want);
    next.clear();
  }
  std::size_t peers = held_.size() + held_.size() / 8;
  if (spare_.capacity() < peers) {
    spare_.clear();
    spare_.resize(peers);
    spare_.clear();
  }
}

void mapReader::Keep(mapResponse&& m) {
  held_ = std::move(m.peers);
  kept_ = held_.size() == index_.size();
  if (!kept_) forget();
  makeRoom(texts_[1 - next_].size());
}

errors::Expected<void> mapReader::Read(mapResponse& out) {
  std::string_view text = texts_[next_];
  // The last map's peers and their texts; they are this Read's to take.
  std::vector<Peer> held = std::move(held_);
  auto index = std::move(index_);
  const bool have = kept_;
  forget();
  reused_ = 0;

  auto whole = [&]() -> errors::Expected<void> {
    mapResponse m;
    if (auto r = jsonx::Unmarshal(api::firstJSONValue(text), m); !r) return r;
    out = std::move(m);
    return {};
  };

  // The map without its peers is read as a whole, with null in the list's
  // place; then each peer, from its own text unless the last map had it.
  // What follows the map's text, if anything, is left out as when the whole
  // text is read.
  auto span = jsonx::FindList(text, "peers");
  if (!span) {
    text = api::firstJSONValue(text);
    span = jsonx::FindList(text, "peers");
  }
  if (!span) return whole();
  std::string rest;
  rest.reserve(text.size() - (span->end - span->begin) + 4);
  rest.append(text.substr(0, span->begin)).append("null").append(text.substr(span->end));
  mapResponse m;
  if (!jsonx::Unmarshal(rest, m)) return whole();

  std::unordered_map<std::string_view, std::size_t, textHash> next;
  next.reserve(span->elements.size());
  std::vector<Peer> peers = std::move(spare_);
  peers.clear();
  peers.reserve(span->elements.size());
  std::vector<bool> taken(have ? held.size() : 0, false);
  for (std::string_view e : span->elements) {
    bool fresh = next.try_emplace(e, peers.size()).second;
    if (have && fresh) {
      if (auto it = index.find(e); it != index.end() && !taken[it->second]) {
        taken[it->second] = true;
        peers.push_back(std::move(held[it->second]));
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
    peers.push_back(std::move(p));
  }
  // A text listed twice stands for its first peer.
  index_ = std::move(next);
  next_ = 1 - next_;
  m.peers = std::move(peers);
  out = std::move(m);
  held.clear();
  spare_ = std::move(held);
  return {};
}

}  // namespace qm::client
