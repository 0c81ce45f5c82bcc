#include "internal/wg/pool.h"

#include "internal/wg/device_impl.h"

namespace qm::wg {

Pool::Pool() = default;

Pool::~Pool() { threads_.Stop(); }

void Pool::Go(Tasks& tasks, std::function<void()> fn) { (void)threads_.Go(tasks, std::move(fn)); }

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
  auto t = threads_.Stats();
  Counts c;
  c.threads = t.threads;
  c.idle = t.idle;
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
