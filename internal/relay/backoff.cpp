#include "internal/relay/backoff.h"

#include <algorithm>

namespace qm::relay {

Backoff::Duration Backoff::AfterFailure() {
  Duration wait = next_;
  next_ = std::min(next_ * 2, max_);
  return wait;
}

Backoff::Duration Backoff::AfterDrop(Duration lived) {
  if (lived >= stable_) {
    next_ = initial_;
    return Duration::zero();
  }
  return AfterFailure();
}

}  // namespace qm::relay
