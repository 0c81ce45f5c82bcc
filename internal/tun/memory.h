// A TUN device in memory for tests: packets injected here come out of Read as
// if the system sent them; packets written by the device's user are kept for
// Take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_, out_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace qm::tun
