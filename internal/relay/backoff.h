// The wait between relay dial attempts. Failed dials double the wait up to a
// cap. A connection that was lost after a good while earns a fresh start (an
// immediate redial, then the initial wait again); one that was lost soon
// after it came up counts like a failed dial, so that a relay which drops
// every client right after the welcome is not redialled in a tight loop.
#pragma once

#include <chrono>

namespace qm::relay {

class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Backoff(Duration initial = std::chrono::seconds(1), Duration max = std::chrono::seconds(30),
                   Duration stable = std::chrono::seconds(30))
      : initial_(initial), max_(max), stable_(stable), next_(initial) {}

  // The wait after a failed dial; the following one doubles, up to the cap.
  Duration AfterFailure();
  // The wait after losing a connection that had been up for `lived`: none,
  // and the initial wait from then on, when it lived at least the stable
  // time; otherwise as after a failed dial.
  Duration AfterDrop(Duration lived);
  // The wait the next failure would give.
  Duration Next() const { return next_; }

 private:
  Duration initial_, max_, stable_, next_;
};

}  // namespace qm::relay
