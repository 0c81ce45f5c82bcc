#include "internal/task/group.h"

namespace qm::task {

Group::Group(const Context& parent) {
  auto r = WithCancel(parent);
  ctx_ = r.ctx;
  cancel_ = r.cancel;
}

void Group::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  threads_.emplace_back([fn = std::move(fn), ctx = ctx_] { fn(ctx); });
}

void Group::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  cancel_();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qm::task
