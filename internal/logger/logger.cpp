#include "internal/logger/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qm::logger {

Logf Logf::Prefixed(std::string prefix) const {
  auto sink = sink_;
  if (!sink) return Logf();
  return Logf([sink, prefix = std::move(prefix)](std::string_view line) { (*sink)(prefix + std::string(line)); });
}

std::string StampNow(Stamp stamp) {
  if (stamp == Stamp::None) return {};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const char* f = stamp == Stamp::TimeOfDay ? "%H:%M:%S " : "%Y/%m/%d %H:%M:%S ";
  std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

Logf Stderr(Stamp stamp) {
  return Logf([stamp](std::string_view line) {
    std::string out = StampNow(stamp);
    out.append(line);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
  });
}

Logf Recorder::logf() {
  return Logf([this](std::string_view line) {
    {
      task::MutexLock lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.NotifyAll();
  });
}

std::vector<std::string> Recorder::Lines() const {
  task::MutexLock lock(mu_);
  return lines_;
}

bool Recorder::Contains(std::string_view part) const {
  task::MutexLock lock(mu_);
  return containsLocked(part);
}

bool Recorder::WaitFor(std::string_view part, std::chrono::milliseconds limit) const {
  const clock::Clock& clk = clock::System();
  task::UniqueLock lock(mu_);
  return cv_.WaitUntil(lock, clk, clk.MonoNow() + limit, [&]() QM_REQUIRES(mu_) { return containsLocked(part); });
}

bool Recorder::containsLocked(std::string_view part) const {
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qm::logger
