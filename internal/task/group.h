// Owns a set of threads that share one context. Stop cancels it and joins
// them all; the destructor stops. Never call Stop from one of the group's own
// threads.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/task/context.h"

namespace qm::task {

class Group {
 public:
  explicit Group(const Context& parent = Context());
  ~Group() { Stop(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts fn on a new thread with the group's context; after Stop it does
  // nothing.
  void Go(std::function<void(const Context&)> fn);
  void Stop();
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::task
