// What devices hand on to each other: the threads that run a device's loops
// (a task::Pool without an idle limit) and its packet batches. A service builds a new device for every tunnel it
// starts; through a pool the next device takes over the threads and buffers
// the last one gave back. Without it every tunnel would start fresh threads
// and allocate fresh batches, and fresh threads attach to whichever
// allocator arena is free at the moment: what an earlier device freed in
// another arena stays with the process, and the resident size grows with
// every tunnel. A pool keeps as many threads and batches as the most that
// were in use at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "internal/task/mutex.h"
#include "internal/task/pool.h"

namespace qm::wg {

struct Batch;

class Pool {
 public:
  // Threads the pool runs at most: every device holds one per crypto worker
  // and three more (TUN reader, handshakes, timers) plus its transport's
  // receive loops, all for its whole life, so the cap leaves room for dozens
  // of devices at once; it is a bound on a fault, not a limit on use.
  static constexpr std::size_t kMaxThreads = 1024;

  // The loops one device started on the pool, and the wait for their end.
  using Tasks = task::Pool::Tasks;

  Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Ends the idle threads and waits for busy ones: every task must be on its
  // way to return.
  ~Pool();

  // Runs fn on an idle thread of the pool, or on a new one while fewer than
  // kMaxThreads run.
  void Go(Tasks& tasks, std::function<void()> fn);

  // A batch of `slots` buffers of `slotSize` bytes: one a device gave back,
  // else a new one.
  std::unique_ptr<Batch> TakeBatch(std::size_t slots, std::size_t slotSize) QM_EXCLUDES(mu_);
  // Keeps a batch for the next device; it must hold no packet in flight.
  void PutBatch(std::unique_ptr<Batch> b) QM_EXCLUDES(mu_);

  // A buffer of `size` bytes (contents unspecified) for a transport's own
  // read loop: one given back, else a new one.
  std::vector<std::uint8_t> TakeBuffer(std::size_t size) QM_EXCLUDES(mu_);
  // Keeps a buffer for the next loop that asks for its size.
  void PutBuffer(std::vector<std::uint8_t> buf) QM_EXCLUDES(mu_);

  struct Counts {
    std::size_t threads = 0;       // started so far (none ends before the pool)
    std::size_t idle = 0;          // waiting for a loop
    std::size_t batchesMade = 0;   // allocated so far
    std::size_t batchesKept = 0;   // given back and waiting for a device
  };
  Counts Stats() QM_EXCLUDES(mu_);

 private:
  task::Pool threads_{{.maxThreads = kMaxThreads}};
  task::Mutex mu_;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::unique_ptr<Batch>>> batches_ QM_GUARDED_BY(mu_);
  std::size_t batchesMade_ QM_GUARDED_BY(mu_) = 0;
  std::map<std::size_t, std::vector<std::vector<std::uint8_t>>> buffers_ QM_GUARDED_BY(mu_);
};

// The process's pool: devices use it unless their options name another. It
// lives as long as the process.
std::shared_ptr<Pool> SharedPool();

}  // namespace qm::wg
