// Direct-path hints: the peers with which a spray once found a direct path,
// remembered across restarts in "direct-hints.json" in the state directory so
// that the transport may spray for them early.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/task/mutex.h"

namespace qm::client {

inline constexpr std::size_t kMaxSprayHints = 64;

class sprayHints {
 public:
  using NodeKey = std::array<std::uint8_t, 32>;

  sprayHints(std::string path, std::vector<std::string> keys) : path_(std::move(path)), keys_(std::move(keys)) {}

  // The hinted node keys in file order; entries that are not 64 hex digits
  // are skipped.
  std::vector<NodeKey> peers() const;
  // Records a peer for which a spray worked: a key already listed changes
  // nothing; a new one is appended (keeping the newest 64) and the file is
  // rewritten when there is one. Write failures are ignored.
  void worked(const NodeKey& key);

  // The file's path; empty without a state directory.
  const std::string& path() const { return path_; }

 private:
  mutable task::Mutex mu_;
  const std::string path_;
  std::vector<std::string> keys_ QM_GUARDED_BY(mu_);  // lower-case hex, oldest first
};

// The hints of a state directory. A missing, unreadable or undecodable file
// gives no hints; an empty directory gives hints that are never written.
std::shared_ptr<sprayHints> loadSprayHints(const std::string& stateDir);

}  // namespace qm::client
