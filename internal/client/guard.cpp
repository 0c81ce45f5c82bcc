#include "internal/client/guard.h"

#include <algorithm>
#include <set>

#include "internal/task/mutex.h"
#include "internal/text/text.h"

namespace qm::client {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

// base doubled (count - 1) times, at most cap; base for a count of 0 or 1.
nanoseconds backoff(nanoseconds base, int count, nanoseconds cap) {
  nanoseconds wait = base;
  for (int i = 1; i < count && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

std::string roundedMinutes(nanoseconds d) {
  // To the nearest minute, halves up (the spans are never negative).
  auto m = std::chrono::floor<minutes>(d);
  if (d - m >= std::chrono::seconds(30)) m += minutes(1);
  return text::FormatDuration(m);
}

}  // namespace

void staleCheck::mapOK(clock::Time now) {
  task::MutexLock lock(mu_);
  lastMap_ = now;
  controlResets_ = 0;
}

void staleCheck::engineStarted(clock::Time now) {
  task::MutexLock lock(mu_);
  if (now.After(tunnelSince_)) tunnelSince_ = now;
}

std::pair<staleAction, std::string> staleCheck::check(clock::Time now, bool hasOnlinePeer,
                                                      clock::Time newestHandshake) {
  task::MutexLock lock(mu_);
  if (newestHandshake.After(tunnelSince_)) {
    tunnelSince_ = newestHandshake;
    tunnelRebuilds_ = 0;
  }
  if (canRebuild_ && hasOnlinePeer) {
    nanoseconds silent = now.Sub(tunnelSince_);
    if (silent >= minutes(10)) {
      bool due = lastRebuild_.IsZero() ||
                 now.Sub(lastRebuild_) >= backoff(minutes(10), tunnelRebuilds_, std::chrono::hours(2));
      if (due) {
        tunnelRebuilds_++;
        lastRebuild_ = now;
        tunnelSince_ = now;
        return {staleAction::rebuildTunnel,
                "no WireGuard handshake with any online peer for " + roundedMinutes(silent) + "; rebuilt the tunnel"};
      }
    }
  }
  nanoseconds quiet = now.Sub(lastMap_);
  if (quiet >= minutes(5)) {
    bool due = lastReset_.IsZero() || now.Sub(lastReset_) >= backoff(minutes(5), controlResets_, std::chrono::hours(1));
    if (due) {
      controlResets_++;
      lastReset_ = now;
      return {staleAction::resetControl,
              "no answer from the coordinator for " + roundedMinutes(quiet) + "; reconnected to it"};
    }
  }
  return {staleAction::none, {}};
}

std::pair<bool, clock::Time> onlineHandshake(const std::vector<PeerConn>& conns, const mapResponse& map) {
  std::set<std::string> online;
  for (const auto& p : map.peers) {
    if (p.online) online.insert(p.nodeKey);
  }
  clock::Time newest;
  for (const auto& c : conns) {
    if (online.contains(c.nodeKey) && c.lastHandshake.After(newest)) newest = c.lastHandshake;
  }
  return {!online.empty(), newest};
}

namespace {
// The last repair of this process, read by every status writer.
struct repairSlot {
  task::Mutex mu;
  std::optional<Repair> last QM_GUARDED_BY(mu);
};
repairSlot& slot() {
  static repairSlot s;
  return s;
}
}  // namespace

std::optional<Repair> lastRepair() {
  repairSlot& s = slot();
  task::MutexLock lock(s.mu);
  return s.last;
}

void setLastRepair(Repair r) {
  repairSlot& s = slot();
  task::MutexLock lock(s.mu);
  s.last = std::move(r);
}

}  // namespace qm::client
