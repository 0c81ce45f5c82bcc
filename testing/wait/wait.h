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

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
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

// The kernel's id of the calling thread, for Blocked.
inline pid_t ThreadID() { return ::gettid(); }

// Whether thread tid of this process sleeps in the kernel now (state S: a
// blocking read, poll or wait).
inline bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold spaces and parentheses.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Waits until thread tid (its ThreadID) blocks in a call: how a test knows
// that a read or wait it means to end from another thread has begun.
inline bool Blocked(pid_t tid, std::chrono::milliseconds limit = kLimit) {
  return Eventually([tid] { return Sleeping(tid); }, limit);
}

}  // namespace qm::testwait
