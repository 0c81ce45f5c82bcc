#include "internal/task/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::task {

const errors::Error Canceled("context canceled");
const errors::Error DeadlineExceeded("context deadline exceeded");

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<errors::Error> err;
  std::optional<SteadyClock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  // Set while the callbacks run, so that Registration::Reset can wait for them.
  bool running = false;
  std::thread::id runner;
  Registration parentLink;

  void end(const errors::Error& why) {
    std::map<std::uint64_t, std::function<void()>> todo;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      todo.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : todo) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

namespace {

// One thread ends every context whose deadline passed.
class DeadlineService {
 public:
  static DeadlineService& get() {
    static auto* s = new DeadlineService();  // lives until exit
    return *s;
  }
  void add(SteadyClock::time_point at, const std::shared_ptr<ContextState>& s) {
    std::lock_guard lock(mu_);
    bool first = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, s);
    if (first) cv_.notify_one();
  }

 private:
  DeadlineService() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.begin()->first;
      if (SteadyClock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = queue_.begin()->second;
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto s = weak.lock()) s->end(DeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<ContextState>> queue_;
};

}  // namespace

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (id_ == 0) return;
  auto s = state_.lock();
  std::uint64_t id = std::exchange(id_, 0);
  state_.reset();
  if (!s) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // The callback may be running now: wait for it unless it is us.
  if (s->running && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->running; });
  }
}

Context::Context() : s_(std::make_shared<ContextState>()) {}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

std::optional<errors::Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::Sleep(SteadyClock::duration d) const { return SleepUntil(SteadyClock::now() + d); }

bool Context::SleepUntil(SteadyClock::time_point t) const {
  std::unique_lock lock(s_->mu);
  return !s_->cv.wait_until(lock, t, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      std::uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return Registration();
}

void CancelFunc::operator()() const {
  if (s_) s_->end(Canceled);
}

struct ContextMaker {
  static WithCancelResult make(const Context& parent, std::optional<SteadyClock::time_point> deadline) {
    auto s = std::make_shared<ContextState>();
    auto pd = parent.Deadline();
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    s->deadline = deadline;
    std::weak_ptr<ContextState> weak = s;
    auto parentState = parent.state();
    Registration link = parent.OnDone([weak, parentState] {
      if (auto child = weak.lock()) {
        errors::Error why = Canceled;
        {
          std::lock_guard lock(parentState->mu);
          if (parentState->err) why = *parentState->err;
        }
        child->end(why);
      }
    });
    {
      std::lock_guard lock(s->mu);
      s->parentLink = std::move(link);
    }
    if (deadline && !s->done) {
      if (*deadline <= SteadyClock::now()) {
        s->end(DeadlineExceeded);
      } else {
        DeadlineService::get().add(*deadline, s);
      }
    }
    return {Context(s), CancelFunc(s)};
  }
};

WithCancelResult WithCancel(const Context& parent) { return ContextMaker::make(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  return ContextMaker::make(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return ContextMaker::make(parent, SteadyClock::now() + timeout);
}

}  // namespace qm::task
