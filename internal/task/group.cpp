#include "internal/task/group.h"

namespace qm::task {

Group::Group(const Context& parent) {
  auto r = WithCancel(parent);
  ctx_ = r.ctx;
  cancel_ = r.cancel;
}

void Group::Go(std::function<void(const Context&)> fn) {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
    if (!stopped_) {
      std::uint64_t id = nextID_++;
      // The thread's finish waits for this lock, so it finds its entry.
      running_.emplace(id, std::thread([this, id, fn = std::move(fn), ctx = ctx_] {
                         fn(ctx);
                         finish(id);
                       }));
    }
  }
  // Their work is over: these joins wait only for the threads to exit.
  for (auto& t : ended) t.join();
}

void Group::finish(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return;  // Stop holds it and joins it
  ended_.push_back(std::move(it->second));
  running_.erase(it);
}

void Group::Stop() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    threads.swap(ended_);
    for (auto& [id, t] : running_) threads.push_back(std::move(t));
    running_.clear();
  }
  cancel_();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t Group::Threads() const {
  MutexLock lock(mu_);
  return running_.size() + ended_.size();
}

}  // namespace qm::task
