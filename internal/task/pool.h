// Runs work on at most a fixed number of threads and reuses them: work that
// finds an idle thread runs on it, else on a new thread while fewer than
// the cap run, else it waits in the queue for the first thread to come
// free. Threads are capped, not work: what waits for a thread holds none.
//
// The pool owns its threads. Stop cancels the pool's context (the one every
// piece of work is handed), runs what is still queued (it sees the context
// ended) and joins every thread; the destructor stops. A thread idle for
// `idleExit` ends and is joined by the next Go or by Stop; with no idle
// limit, threads wait for work until the pool stops, so that a pool keeps
// as many threads as the most that were busy at once. Never call Stop from
// work running on the pool.
//
//   task::Pool pool({.maxThreads = 8});
//   task::Pool::Tasks mine;             // optional: the work to wait for
//   pool.Go(mine, [&](const task::Context& ctx) { serve(ctx); });
//   mine.Wait();                        // or pool.Stop()
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::task {

class Pool {
 public:
  struct Options {
    // Threads at most; at least one.
    std::size_t maxThreads = 1;
    // Work waiting for a thread at most; 0: no limit.
    std::size_t maxQueued = 0;
    // A thread idle this long ends; 0: idle threads wait until Stop. Read
    // on the parent context's clock.
    std::chrono::nanoseconds idleExit{0};
  };

  // The work one owner started on the pool, and the wait for its end.
  class Tasks {
   public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks() { Wait(); }
    // Returns once every piece of work started with this set has returned
    // (or was refused).
    void Wait() QM_EXCLUDES(mu_);

   private:
    friend class Pool;
    void add() QM_EXCLUDES(mu_);
    void done() QM_EXCLUDES(mu_);
    Mutex mu_;
    CondVar cv_;
    std::size_t running_ QM_GUARDED_BY(mu_) = 0;
  };

  explicit Pool(Options opts, const Context& parent = Context());
  ~Pool() { Stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues fn to run with the pool's context. False, and fn dropped
  // unrun, when the pool stopped or the queue is full.
  bool Go(std::function<void(const Context&)> fn) QM_EXCLUDES(mu_);
  bool Go(std::function<void()> fn) QM_EXCLUDES(mu_);
  // The same, counted in tasks until fn has returned and what it captured
  // is gone.
  bool Go(Tasks& tasks, std::function<void(const Context&)> fn) QM_EXCLUDES(mu_);
  bool Go(Tasks& tasks, std::function<void()> fn) QM_EXCLUDES(mu_);

  void Stop() QM_EXCLUDES(mu_);
  const Context& ctx() const { return ctx_; }

  struct Counts {
    std::size_t threads = 0;  // alive now (running work or idle)
    std::size_t idle = 0;     // waiting for work
    std::size_t queued = 0;   // work waiting for a thread
    std::size_t started = 0;  // threads started so far
  };
  Counts Stats() const QM_EXCLUDES(mu_);

 private:
  struct job {
    std::function<void(const Context&)> fn;
    Tasks* tasks = nullptr;
  };
  bool push(job j) QM_EXCLUDES(mu_);
  void loop(std::uint64_t id) QM_EXCLUDES(mu_);

  const Options opts_;
  Context ctx_;
  CancelFunc cancel_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<job> queue_ QM_GUARDED_BY(mu_);
  bool stopping_ QM_GUARDED_BY(mu_) = false;
  // Threads alive, and those of them waiting for work (a thread just
  // started counts as waiting: it takes the work it was started for).
  std::size_t alive_ QM_GUARDED_BY(mu_) = 0;
  std::size_t idle_ QM_GUARDED_BY(mu_) = 0;
  std::size_t started_ QM_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> threads_ QM_GUARDED_BY(mu_);
  std::vector<std::thread> exited_ QM_GUARDED_BY(mu_);  // to be joined
};

}  // namespace qm::task
