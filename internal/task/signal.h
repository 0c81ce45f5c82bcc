// A one-slot signal queue: Notify never blocks and coalesces; a receiver
// waits for it together with a context and an optional timeout.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/task/context.h"

namespace qm::task {

enum class Wake { Signaled, Cancelled, TimedOut };

class Signal {
 public:
  // Fills the slot; does nothing when it is full already.
  void Notify();
  // Empties the slot; true when it was full.
  bool TryReceive();
  // Waits until the slot is full (and empties it), the context ends or the
  // timeout passes. A full slot wins over an ended context.
  Wake Wait(const Context& ctx, std::optional<SteadyClock::duration> timeout = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace qm::task
