// The printf-style log function that owners hand down to their parts. There
// are no levels; each line begins with its area ("tunnel: ", "relay %s: ").
// The values in a line (names, addresses, error texts from peers and
// servers) are escaped with text::Escape, so that none of them can break the
// line or send a terminal control sequences; the format text is the code's
// own and stands as written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/task/mutex.h"
#include "internal/text/text.h"

namespace qm::logger {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A log function that discards every line.
  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) const {
    if (sink_) (*sink_)(fmt::vformat(f, fmt::make_format_args(escaped(args)...)));
  }
  // A line that came whole from elsewhere (another program's output): it is
  // escaped whole.
  void Line(std::string_view line) const {
    if (sink_) (*sink_)(text::Escape(line));
  }
  // A log function that puts `prefix` before every line.
  Logf Prefixed(std::string prefix) const;

 private:
  // Numbers and values without a formatter of their own (enumerations)
  // cannot carry text and stay as they are.
  template <class T>
  static decltype(auto) escaped(const T& v) {
    using Inner = std::conditional_t<std::is_array_v<T>, const char*, T>;
    if constexpr (std::is_arithmetic_v<T> || !fmt::has_formatter<Inner, fmt::format_context>::value) {
      return (v);
    } else {
      return text::Escaped<T>(v);
    }
  }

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
  std::vector<std::string> Lines() const QM_EXCLUDES(mu_);
  bool Contains(std::string_view part) const QM_EXCLUDES(mu_);
  // Waits up to limit for a line that holds part; false when none came.
  // The limit is real time, read on the machine's clock: a test's fake
  // clock neither ends this wait nor counts it among its waiters.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit) const QM_EXCLUDES(mu_);

 private:
  bool containsLocked(std::string_view part) const QM_REQUIRES(mu_);

  mutable task::Mutex mu_;
  mutable task::CondVar cv_;
  std::vector<std::string> lines_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::logger
