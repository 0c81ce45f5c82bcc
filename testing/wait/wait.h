// The one way tests wait for what other threads or real programs do.
//
// Time under test runs on a clock::FakeClock wherever the code reads the
// clock: there a test advances the clock and orders threads with
// WaitForWaiters, and never waits. These helpers are for the rest: a real
// program in a namespace, a socket another thread serves, a condition
// variable the code under test signals. Their limits are generous upper
// bounds for a slow, loaded machine, never the thing a test measures: a test
// that checks that nothing happens advances a fake clock past the deadline
// instead of waiting here.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace qm::testwait {

// How long a test waits for something that is sure to happen, at most.
inline constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(30);

// Polls done until it holds (true) or the limit passes (false). The first
// polls follow each other closely and the pause grows to 100 ms, so a quick
// condition costs little time and a slow one little CPU.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause(500);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(100));
  }
  return true;
}

// Waits on cv under mu until pred holds (true) or the limit passes (false).
// For state the test's own fakes guard with a plain mutex and signal.
template <class Mutex, class CondVar, class Pred>
bool WaitFor(Mutex& mu, CondVar& cv, Pred pred, std::chrono::milliseconds limit = kLimit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, pred);
}

}  // namespace qm::testwait
