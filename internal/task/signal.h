// A one-slot signal queue: Notify never blocks and coalesces; a receiver
// waits for it (or for any of several, with WaitAny) together with a context
// and an optional timeout read by the context's clock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::task {

enum class Wake { Signaled, Cancelled, TimedOut };

struct signalWaiter;

class Signal {
 public:
  // Fills the slot; does nothing when it is full already.
  void Notify() QM_EXCLUDES(mu_);
  // Empties the slot; true when it was full.
  bool TryReceive() QM_EXCLUDES(mu_);
  // Waits until the slot is full (and empties it), the context ends or the
  // timeout passes. A full slot wins over an ended context.
  Wake Wait(const Context& ctx, std::optional<SteadyClock::duration> timeout = std::nullopt);

 private:
  friend class signalWatch;
  Mutex mu_;
  bool full_ QM_GUARDED_BY(mu_) = false;
  // WaitAny calls in flight on this signal; Notify wakes each.
  std::vector<signalWaiter*> waiters_ QM_GUARDED_BY(mu_);
};

// What WaitAny received.
struct Received {
  Wake wake = Wake::TimedOut;
  // Bit i is set when signals[i] was full (it is empty now).
  std::uint64_t signals = 0;
  bool Has(std::size_t i) const { return i < 64 && ((signals >> i) & 1) != 0; }
};

// Waits until at least one of the signals is full, the context ends or the
// timeout passes, without a thread per signal. Every signal found full is
// emptied and reported at once; a full signal wins over an ended context.
// Null entries are skipped; at most 64 signals.
Received WaitAny(const Context& ctx, std::initializer_list<Signal*> signals,
                 std::optional<SteadyClock::duration> timeout = std::nullopt);

}  // namespace qm::task
