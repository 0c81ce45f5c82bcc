#include "internal/lancast/capture.h"

#include <errno.h>

#include "internal/lancast/bpf.h"

namespace qm::lancast {

using task::MutexLock;

bpfWatcher::bpfWatcher(seenFunc seen, logger::Logf logf, openFunc open)
    : seen_(std::move(seen)), logf_(std::move(logf)), open_(std::move(open)) {}

bpfWatcher::~bpfWatcher() {
  close();
  tasks_.Stop();
}

void bpfWatcher::endLocked(const std::shared_ptr<bpfReader>& r) {
  // The capture's own task closes the device once it notices.
  r->stop = true;
  r->dev->wake();
}

void bpfWatcher::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (auto& [name, r] : readers_) endLocked(r);
  readers_.clear();
}

void bpfWatcher::refresh(const std::vector<nic>& scan) {
  std::set<std::string> wanted;
  for (const nic& n : scan) {
    if (n.broadcast) wanted.insert(n.name);
  }
  MutexLock lock(mu_);
  if (closed_) return;
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    endLocked(it->second);
    it = readers_.erase(it);
  }
  for (const std::string& name : wanted) {
    if (readers_.contains(name)) continue;
    auto dev = open_(name);
    if (!dev) {
      if (failed_.insert(name).second) logf_("lan games: watch {}: {}", name, dev.error());
      continue;
    }
    failed_.erase(name);
    auto r = std::make_shared<bpfReader>();
    r->dev = std::move(*dev);
    readers_[name] = r;
    tasks_.Go([this, name, r](const task::Context&) { read(name, r); });
  }
}

std::set<std::string> bpfWatcher::capturing() {
  MutexLock lock(mu_);
  std::set<std::string> out;
  for (const auto& [name, r] : readers_) out.insert(name);
  return out;
}

void bpfWatcher::read(const std::string& name, std::shared_ptr<bpfReader> r) {
  int failures = 0;
  while (!r->stop) {
    auto n = r->dev->read(seen_);
    if (n) {
      if (*n > 0) failures = 0;
      continue;  // a timeout
    }
    int e = n.error().Errno();
    if (e == EINTR || e == EAGAIN) continue;
    if (++failures < kMaxReadFailures) continue;
    // Not marked failed: the next refresh opens it again.
    MutexLock lock(mu_);
    if (auto it = readers_.find(name); it != readers_.end() && it->second == r) readers_.erase(it);
    break;
  }
  r->dev->close();
}

std::unique_ptr<watcher> newWatcher(seenFunc seen, logger::Logf logf) {
#ifdef __APPLE__
  openFunc open = [sys = macBPF()](const std::string& name) { return openBPFCapture(sys, name); };
#else
  openFunc open = openPacketCapture;
#endif
  return std::make_unique<bpfWatcher>(std::move(seen), std::move(logf), std::move(open));
}

}  // namespace qm::lancast
