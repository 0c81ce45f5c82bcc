#include "internal/wg/pool.h"

#include "internal/wg/device_impl.h"

namespace qm::wg {

struct Pool::Thread {
  std::thread t;
  std::condition_variable cv;
  std::function<void()> job;  // guarded by the pool's mu_
  Tasks* tasks = nullptr;     // guarded by the pool's mu_
};

void Pool::Tasks::Wait() {
  task::UniqueLock lock(mu_);
  cv_.wait(lock.native(), [&]() QM_REQUIRES(mu_) { return running_ == 0; });
}

void Pool::Tasks::done() {
  // The owner may destroy this set as soon as it sees zero, so nothing
  // touches it after the lock is let go.
  task::MutexLock lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

Pool::Pool() = default;

Pool::~Pool() {
  std::vector<std::unique_ptr<Thread>> all;
  {
    task::MutexLock lock(mu_);
    stopping_ = true;
    for (Thread* th : idle_) th->cv.notify_one();
    all.swap(threads_);
  }
  for (auto& th : all) th->t.join();
}

void Pool::Go(Tasks& tasks, std::function<void()> fn) {
  {
    task::MutexLock lock(tasks.mu_);
    tasks.running_++;
  }
  task::MutexLock lock(mu_);
  if (!idle_.empty()) {
    Thread* th = idle_.back();
    idle_.pop_back();
    th->job = std::move(fn);
    th->tasks = &tasks;
    th->cv.notify_one();
    return;
  }
  auto th = std::make_unique<Thread>();
  th->job = std::move(fn);
  th->tasks = &tasks;
  Thread* raw = th.get();
  threads_.push_back(std::move(th));
  raw->t = std::thread([this, raw] { run(raw); });
}

void Pool::run(Thread* th) {
  task::UniqueLock lock(mu_);
  for (;;) {
    th->cv.wait(lock.native(), [&]() QM_REQUIRES(mu_) { return th->job != nullptr || stopping_; });
    if (!th->job) return;
    std::function<void()> job = std::move(th->job);
    th->job = nullptr;
    Tasks* tasks = th->tasks;
    th->tasks = nullptr;
    lock.Unlock();
    job();
    job = nullptr;  // what the task captured goes before its owner hears of the end
    lock.Lock();
    // Idle before the owner hears of the end: a device that starts right
    // after the last one stopped finds this thread.
    idle_.push_back(th);
    lock.Unlock();
    tasks->done();
    lock.Lock();
  }
}

std::unique_ptr<Batch> Pool::TakeBatch(std::size_t slots, std::size_t slotSize) {
  {
    task::MutexLock lock(mu_);
    auto it = batches_.find({slots, slotSize});
    if (it != batches_.end() && !it->second.empty()) {
      std::unique_ptr<Batch> b = std::move(it->second.back());
      it->second.pop_back();
      return b;
    }
    batchesMade_++;
  }
  auto b = std::make_unique<Batch>();
  b->storage.resize(slots * slotSize);
  for (std::size_t j = 0; j < slots; j++) b->slots.emplace_back(b->storage.data() + j * slotSize, slotSize);
  b->sizes.resize(slots);
  b->eps.resize(slots);
  b->elems.reserve(slots);
  return b;
}

void Pool::PutBatch(std::unique_ptr<Batch> b) {
  // Sessions and endpoints go with the device that used them.
  b->ClearElems();
  for (auto& ep : b->eps) ep.reset();
  b->done = false;
  std::pair<std::size_t, std::size_t> key{b->slots.size(), b->slots.empty() ? 0 : b->slots.front().size()};
  task::MutexLock lock(mu_);
  batches_[key].push_back(std::move(b));
}

std::vector<std::uint8_t> Pool::TakeBuffer(std::size_t size) {
  {
    task::MutexLock lock(mu_);
    auto it = buffers_.find(size);
    if (it != buffers_.end() && !it->second.empty()) {
      std::vector<std::uint8_t> b = std::move(it->second.back());
      it->second.pop_back();
      return b;
    }
  }
  return std::vector<std::uint8_t>(size);
}

void Pool::PutBuffer(std::vector<std::uint8_t> buf) {
  if (buf.empty()) return;
  task::MutexLock lock(mu_);
  buffers_[buf.size()].push_back(std::move(buf));
}

Pool::Counts Pool::Stats() {
  task::MutexLock lock(mu_);
  Counts c;
  c.threads = threads_.size();
  c.idle = idle_.size();
  c.batchesMade = batchesMade_;
  for (auto& [key, list] : batches_) c.batchesKept += list.size();
  return c;
}

std::shared_ptr<Pool> SharedPool() {
  // Never destroyed: a device may still be closing while the process exits,
  // and idle threads only wait.
  static auto* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

}  // namespace qm::wg
