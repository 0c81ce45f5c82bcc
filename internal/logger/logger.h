// The printf-style log function that owners hand down to their parts. There
// are no levels; each line begins with its area ("tunnel: ", "relay %s: ").
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qm::logger {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A log function that discards every line.
  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) const {
    if (sink_) (*sink_)(fmt::format(f, std::forward<A>(args)...));
  }
  void Line(std::string_view line) const {
    if (sink_) (*sink_)(line);
  }
  // A log function that puts `prefix` before every line.
  Logf Prefixed(std::string prefix) const;

 private:
  std::shared_ptr<const Sink> sink_;
};

enum class Stamp {
  None,
  TimeOfDay,    // "15:04:05 " (the command line)
  DateAndTime,  // "2006/01/02 15:04:05 " (the service)
};

// Writes each line to standard error with the stamp and a line break.
Logf Stderr(Stamp stamp);
// The stamp text for now in local time, with its trailing blank.
std::string StampNow(Stamp stamp);

// Keeps every line, for tests.
class Recorder {
 public:
  Logf logf();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view part) const;
  // Waits up to limit for a line that holds part; false when none came.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit) const;

 private:
  bool containsLocked(std::string_view part) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qm::logger
