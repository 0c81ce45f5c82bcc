#include "internal/task/context.h"

#include <map>
#include <thread>

#include "internal/task/mutex.h"

namespace qm::task {

const errors::Error Canceled("context canceled");
const errors::Error DeadlineExceeded("context deadline exceeded");

// Lock order: a waiter's own lock (a Signal's or a Queue's) before mu, and mu
// before the clock's. Callbacks run without mu.
struct ContextState {
  explicit ContextState(const clock::Clock& c) : clk(&c) {}

  const clock::Clock* const clk;
  Mutex mu;
  CondVar cv;
  bool done QM_GUARDED_BY(mu) = false;
  std::optional<errors::Error> err QM_GUARDED_BY(mu);
  std::optional<SteadyClock::time_point> deadline QM_GUARDED_BY(mu);
  std::map<std::uint64_t, std::function<void()>> callbacks QM_GUARDED_BY(mu);
  std::uint64_t nextID QM_GUARDED_BY(mu) = 1;
  // Set while the callbacks run, so that Registration::Reset can wait for them.
  bool running QM_GUARDED_BY(mu) = false;
  std::thread::id runner QM_GUARDED_BY(mu);
  Registration parentLink QM_GUARDED_BY(mu);
  clock::Timer deadlineTimer QM_GUARDED_BY(mu);

  void end(const errors::Error& why) QM_EXCLUDES(mu) {
    std::map<std::uint64_t, std::function<void()>> todo;
    clock::Timer timer;
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      err = why;
      todo.swap(callbacks);
      timer = std::move(deadlineTimer);
      running = true;
      runner = std::this_thread::get_id();
    }
    timer.Stop();  // a context cancelled early leaves no timer behind
    cv.NotifyAll();
    for (auto& [id, fn] : todo) fn();
    {
      MutexLock lock(mu);
      running = false;
    }
    cv.NotifyAll();
  }
};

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
  UniqueLock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // The callback may be running now: wait for it unless it is us.
  if (s->running && s->runner != std::this_thread::get_id()) {
    s->cv.Wait(lock, [&]() QM_REQUIRES(s->mu) { return !s->running; });
  }
}

Context::Context() : s_(std::make_shared<ContextState>(clock::System())) {}

bool Context::Done() const {
  MutexLock lock(s_->mu);
  return s_->done;
}

std::optional<errors::Error> Context::Err() const {
  MutexLock lock(s_->mu);
  return s_->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  MutexLock lock(s_->mu);
  return s_->deadline;
}

const clock::Clock& Context::Clock() const { return *s_->clk; }

bool Context::Sleep(SteadyClock::duration d) const { return SleepUntil(MonoNow() + d); }

bool Context::SleepUntil(SteadyClock::time_point t) const {
  auto* s = s_.get();
  UniqueLock lock(s->mu);
  return !s->cv.WaitUntil(lock, *s->clk, t, [s]() QM_REQUIRES(s->mu) { return s->done; });
}

void Context::Wait() const {
  auto* s = s_.get();
  UniqueLock lock(s->mu);
  s->cv.Wait(lock, [s]() QM_REQUIRES(s->mu) { return s->done; });
}

Registration Context::OnDone(std::function<void()> fn) const {
  {
    MutexLock lock(s_->mu);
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
  static WithCancelResult make(const Context& parent, std::optional<SteadyClock::time_point> deadline,
                               const clock::Clock* clk = nullptr) {
    const clock::Clock& c = clk ? *clk : parent.Clock();
    auto s = std::make_shared<ContextState>(c);
    // The parent's deadline counts here only when it is on the same clock;
    // it ends the child through the parent either way.
    bool own = deadline.has_value();
    if (&c == &parent.Clock()) {
      if (auto pd = parent.Deadline(); pd && (!deadline || *pd <= *deadline)) {
        deadline = pd;
        own = false;
      }
    }
    std::weak_ptr<ContextState> weak = s;
    auto parentState = parent.state();
    Registration link = parent.OnDone([weak, parentState] {
      if (auto child = weak.lock()) {
        errors::Error why = Canceled;
        {
          MutexLock lock(parentState->mu);
          if (parentState->err) why = *parentState->err;
        }
        child->end(why);
      }
    });
    {
      MutexLock lock(s->mu);
      s->parentLink = std::move(link);
      s->deadline = deadline;
    }
    if (own) {
      if (*deadline <= c.MonoNow()) {
        s->end(DeadlineExceeded);
      } else {
        clock::Timer t = c.At(*deadline, [weak] {
          if (auto st = weak.lock()) st->end(DeadlineExceeded);
        });
        MutexLock lock(s->mu);
        // Ended by the parent meanwhile: the timer goes with this scope.
        if (!s->done) s->deadlineTimer = std::move(t);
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
  return ContextMaker::make(parent, parent.MonoNow() + timeout);
}

Context WithClock(const Context& parent, const clock::Clock& clk) {
  return ContextMaker::make(parent, std::nullopt, &clk).ctx;
}

void Every(const Context& ctx, SteadyClock::duration period, const std::function<void()>& pass) {
  auto next = ctx.MonoNow();
  do {
    pass();
    next += period;
    if (auto now = ctx.MonoNow(); next <= now) next += ((now - next) / period + 1) * period;
  } while (ctx.SleepUntil(next));
}

}  // namespace qm::task
