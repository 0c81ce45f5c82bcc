#include "internal/tun/memory.h"

#include <algorithm>
#include <cstring>

namespace qm::tun {

const errors::Error ErrClosed("tun: device closed");

void Memory::Inject(std::span<const std::uint8_t> packet) {
  task::MutexLock lock(mu_);
  in_.emplace_back(packet.begin(), packet.end());
  cv_.NotifyAll();
}

void Memory::InjectBatch(std::span<const std::vector<std::uint8_t>> packets) {
  task::MutexLock lock(mu_);
  in_.insert(in_.end(), packets.begin(), packets.end());
  cv_.NotifyAll();
}

std::optional<std::vector<std::uint8_t>> Memory::Take(std::chrono::milliseconds timeout) {
  const clock::Clock& clk = clock::System();
  task::UniqueLock lock(mu_);
  if (!cv_.WaitUntil(lock, clk, clk.MonoNow() + timeout, [&]() QM_REQUIRES(mu_) { return !out_.empty(); })) {
    return std::nullopt;
  }
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

std::size_t Memory::Pending() {
  task::MutexLock lock(mu_);
  return out_.size();
}

errors::Expected<std::size_t> Memory::Read(std::span<const std::span<std::uint8_t>> bufs,
                                           std::span<std::size_t> sizes, std::size_t offset) {
  task::UniqueLock lock(mu_);
  cv_.Wait(lock, [&]() QM_REQUIRES(mu_) { return closed_ || woken_ || !in_.empty(); });
  if (closed_) return std::unexpected(ErrClosed);
  woken_ = false;
  std::size_t n = 0;
  while (n < bufs.size() && !in_.empty()) {
    auto& p = in_.front();
    std::size_t len = std::min(p.size(), bufs[n].size() - offset);
    std::memcpy(bufs[n].data() + offset, p.data(), len);
    sizes[n] = len;
    in_.pop_front();
    n++;
  }
  return n;
}

errors::Expected<std::size_t> Memory::Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) {
  task::MutexLock lock(mu_);
  if (closed_) return std::unexpected(ErrClosed);
  for (auto b : bufs) out_.emplace_back(b.begin() + static_cast<long>(offset), b.end());
  cv_.NotifyAll();
  return bufs.size();
}

void Memory::Wake() {
  task::MutexLock lock(mu_);
  woken_ = true;
  cv_.NotifyAll();
}

errors::Expected<void> Memory::Close() {
  task::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
  return {};
}

}  // namespace qm::tun
