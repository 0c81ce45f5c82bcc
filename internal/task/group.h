// Owns a set of threads that share one context. Stop cancels it and joins
// them all; the destructor stops. A thread whose work has ended is joined by
// the next Go (or Stop), so a long-lived group that starts short tasks holds
// only the threads that still run. Never call Stop from one of the group's
// own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::task {

class Group {
 public:
  explicit Group(const Context& parent = Context());
  ~Group() { Stop(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts fn on a new thread with the group's context; after Stop it does
  // nothing.
  void Go(std::function<void(const Context&)> fn) QM_EXCLUDES(mu_);
  void Stop() QM_EXCLUDES(mu_);
  const Context& ctx() const { return ctx_; }
  // The threads the group holds: those running and those ended but not yet
  // joined.
  std::size_t Threads() const QM_EXCLUDES(mu_);

 private:
  void finish(std::uint64_t id) QM_EXCLUDES(mu_);

  Context ctx_;
  CancelFunc cancel_;
  mutable Mutex mu_;
  bool stopped_ QM_GUARDED_BY(mu_) = false;
  std::uint64_t nextID_ QM_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> running_ QM_GUARDED_BY(mu_);
  std::vector<std::thread> ended_ QM_GUARDED_BY(mu_);  // to be joined
};

}  // namespace qm::task
