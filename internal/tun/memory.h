// A TUN device in memory for tests: packets injected here come out of Read as
// if the system sent them; packets written by the device's user are kept for
// Take.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/task/mutex.h"
#include "internal/tun/tun.h"

namespace qm::tun {

class Memory : public Device {
 public:
  explicit Memory(std::string name = "mem0", int mtu = 1420, std::size_t batch = 128)
      : name_(std::move(name)), mtu_(mtu), batch_(batch) {}

  // Queues an outgoing packet for Read.
  void Inject(std::span<const std::uint8_t> packet);
  // Queues several at once, so that one Read takes them together (up to
  // its batch).
  void InjectBatch(std::span<const std::vector<std::uint8_t>> packets);
  // The next packet written to the device, waiting up to timeout.
  std::optional<std::vector<std::uint8_t>> Take(std::chrono::milliseconds timeout);
  // Packets written so far and not taken.
  std::size_t Pending();

  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override;
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override;
  errors::Expected<std::string> Name() override { return name_; }
  errors::Expected<int> MTU() override { return mtu_; }
  std::size_t BatchSize() const override { return batch_; }
  void Wake() override;
  errors::Expected<void> Close() override;

 private:
  std::string name_;
  int mtu_;
  std::size_t batch_;
  task::Mutex mu_;
  task::CondVar cv_;
  std::deque<std::vector<std::uint8_t>> in_ QM_GUARDED_BY(mu_), out_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
  bool woken_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace qm::tun
