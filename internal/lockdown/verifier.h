// The knock verifier: decides whether a datagram is a valid knock for this
// server's key, and how often refusals may be logged.
//
// Memory stays bounded whatever arrives: only accepted knocks enter the
// replay set (which needs the key), and it holds at most kReplayCap nonces;
// the per-source log limits hold at most kLogSources sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <span>

#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/lockdown/key.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/mutex.h"

namespace qm::lockdown {

// Knocks count only this long after a listener starts.
inline constexpr std::chrono::seconds kStartDelay{3 * 60};
// How far a knock's clock may be from ours, either way.
inline constexpr std::chrono::seconds kClockWindow{90};
// The replay set is pruned when it holds more than kReplayPruneAbove
// nonces, dropping those accepted more than kReplayKeep ago; beyond
// kReplayCap the oldest are dropped. A nonce is needed only while its
// knock's time is inside the clock window, so kReplayKeep is ample.
inline constexpr std::size_t kReplayPruneAbove = 1000;
inline constexpr std::size_t kReplayCap = 4096;
inline constexpr std::chrono::minutes kReplayKeep{10};
// Refusal log limits: this many lines a second in all, and per source this
// many a minute; the per-source map is cleared above kLogSources.
inline constexpr int kLogPerSecond = 10;
inline constexpr int kLogPerSourceMinute = 3;
inline constexpr std::size_t kLogSources = 4096;

// Refusals. ErrNotKnock is a datagram that is no knock at all: dropped
// without a log line.
extern const errors::Error ErrNotKnock;          // "not a knock packet"
extern const errors::Error ErrKnockSignature;    // "knock not signed with the emergency key"
extern const errors::Error ErrKnockTime;         // "knock time is too far off"
extern const errors::Error ErrKnockOtherAddr;    // "knock signed for another address"
extern const errors::Error ErrKnockTooEarly;     // the first 3 minutes
extern const errors::Error ErrKnockReplay;       // "knock seen before"

// The replay record that the service and the rescue process share in the
// state directory: the nonces accepted in the last kReplayKeep, so that a
// knock one of them took is refused by the other after a hand-over.
inline constexpr std::string_view kReplayFile = "emergency-nonces.json";

class Verifier {
 public:
  // Knocks count from now + delay (kStartDelay but in tests). With a
  // replayFile, accepted nonces are also read from and written to it.
  Verifier(const Key& key, const clock::Time& now, std::chrono::nanoseconds delay = kStartDelay,
           std::string replayFile = "");
  // When knocks begin to count.
  clock::Time From() const { return from_; }
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Replaces the key; the replay set stays.
  void SetKey(const Key& key) QM_EXCLUDES(mu_);

  // Accepts a valid, fresh knock from source (recording its nonce) or
  // says why not; the first failing check decides. Safe to call from
  // several threads.
  errors::Expected<void> Check(std::span<const std::uint8_t> datagram, const netaddr::Addr& source,
                               const clock::Time& now) QM_EXCLUDES(mu_);

  // Whether a refusal from source may be logged now (and counts it).
  bool ShouldLog(const netaddr::Addr& source, const clock::Time& now) QM_EXCLUDES(mu_);

  // For tests: how many nonces and log-limit sources are held.
  std::size_t ReplaySize() const QM_EXCLUDES(mu_);
  std::size_t LogSources() const QM_EXCLUDES(mu_);

 private:
  using Nonce = std::array<std::uint8_t, knock::kNonceLen>;
  struct accepted {
    Nonce nonce;
    clock::Time at;
  };
  struct window {
    clock::Time start;
    int n = 0;
  };

  void pruneLocked(const clock::Time& now) QM_REQUIRES(mu_);
  // Whether the shared record has the nonce; else adds it there.
  bool sharedSeenLocked(const Nonce& nonce, const clock::Time& now) QM_REQUIRES(mu_);

  mutable task::Mutex mu_;
  Key key_ QM_GUARDED_BY(mu_){};
  const clock::Time from_;
  const std::string replayFile_;
  std::set<Nonce> nonces_ QM_GUARDED_BY(mu_);
  std::deque<accepted> order_ QM_GUARDED_BY(mu_);  // nonces_ in the order accepted
  std::map<netaddr::Addr, window> logged_ QM_GUARDED_BY(mu_);
  window all_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::lockdown
