// Helpers shared by the relay tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "internal/relay/frame.h"

namespace qm::relay::testutil {

using Bytes = std::vector<std::uint8_t>;

// A key whose bytes count up from b.
inline Key keyOf(std::uint8_t b) {
  Key k;
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(b + i);
  return k;
}

// Waits for a condition that another thread makes true.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qm::relay::testutil
