// Reading the coordinator's maps one after another. Every answer is a whole
// map, and at thousands of peers most of it repeats the last one: a peer
// whose JSON text is byte for byte one of the last map's is taken over from
// that map instead of being read again. What comes out is what decoding the
// whole text gives, errors included.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/client/records/records.h"
#include "internal/errors/errors.h"

namespace qm::client {

class mapReader {
 public:
  // The room the next answer's text is received into (Read takes it from
  // there). Two texts take turns: the last map's stays while the next one
  // arrives, and neither is allocated anew for each answer.
  std::string& Buffer() { return texts_[next_]; }

  // Decodes the text in Buffer() into out, which is replaced. The peers of
  // the map handed back with Keep are moved into out where their text
  // matches; without one (or after a failed Read) every peer is read.
  errors::Expected<void> Read(mapResponse& out);

  // Hands back the map the last Read gave, once done with, for the next Read
  // to take its peers from. Any other map must not be handed back.
  void Keep(mapResponse&& m);

  // The number of peers the last Read took over instead of reading.
  std::size_t Reused() const { return reused_; }

 private:
  void forget();
  // Readies the room of the next text after a map was read.
  void makeRoom(std::size_t size);

  std::string texts_[2];
  int next_ = 0;
  // The last map's peers by their text (views into the last text), and the
  // map itself once handed back.
  struct textHash {
    std::size_t operator()(std::string_view s) const;
  };
  std::unordered_map<std::string_view, std::size_t, textHash> index_;
  std::vector<Peer> held_;
  std::vector<Peer> spare_;  // the list before that, emptied, for its room
  bool kept_ = false;
  std::size_t reused_ = 0;
};

}  // namespace qm::client
