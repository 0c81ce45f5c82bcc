// Device signing on the node: the node's lock key (lock-key), its own copy
// of the network's chain (lock.json), and the enforcement of that chain on
// every network map before the map reaches the tunnel: while device
// signing is on, every peer that no trusted key signed is dropped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/errors/errors.h"
#include "internal/lock/lock.h"
#include "internal/logger/logger.h"

namespace qm::client {

inline constexpr std::string_view kLockKeyFile = "lock-key";
inline constexpr std::string_view kLockChainFile = "lock.json";

// The node's lock key. Made (and written) when the file does not exist; in
// this process two callers that find none at once end with the same key.
// A file that is not base64 of a 64-byte key pair: "<path> is damaged".
errors::Expected<lock::PrivateKey> LockKey(const std::string& dir);

// The file lock.json.
struct lockChain {
  std::vector<Update> updates;
  static constexpr auto jsonFields() { return std::make_tuple(Field("updates", &lockChain::updates, AlwaysList)); }
};

struct loadedLock {
  std::vector<Update> updates;
  lock::State st;
};
// Reads lock.json (missing: no chain) and replays it. A read or JSON error
// comes unchanged; a refused chain as "saved device signing chain: %w".
errors::Expected<loadedLock> loadLockChain(const std::string& dir);

struct advancedLock {
  std::vector<Update> chain;
  lock::State st;
  std::optional<errors::Error> err;  // the refusal that stopped the walk
};
// The chain after a map's news: adopted whole when this node never had
// one, else extended update by update (what was accepted before a refusal
// stays).
advancedLock advanceLock(const std::vector<Update>& chain, const std::optional<lockInfo>& info,
                         const lock::State& st);

// The peers the state accepts, in order, and the names of the others.
std::pair<std::vector<Peer>, std::vector<std::string>> lockFilter(const lock::State& st, std::vector<Peer> peers);

// The map loop's device-signing state. Not locked itself: the loop holds it
// under its own lock.
class lockState {
 public:
  // Reads the key and the chain, once.
  void load(const std::string& dir, const logger::Logf& logf);
  // Advances the chain with the map's news, saves it when it moved, and
  // drops the peers the state does not accept from the map.
  void enforce(const std::string& dir, const logger::Logf& logf, mapResponse& m);

  const std::string& head() const { return st_.head; }
  const std::string& key() const { return key_; }
  // The status member: only while device signing is on.
  std::optional<LockInfo> info() const;

 private:
  bool loaded_ = false;
  std::vector<Update> updates_;
  lock::State st_;
  std::string key_;
  std::vector<std::string> lockedOut_;
  bool selfSigned_ = false;
  std::string lastErr_;
  std::string lastOut_;
};

}  // namespace qm::client
