// The capture watcher: one capture per wanted interface, each read by a
// task of its own that hands every captured IPv4 packet to the forwarder.
// What a capture is depends on the platform (packet filter devices on
// macOS, packet sockets on Linux); the watcher's bookkeeping does not.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "internal/errors/errors.h"
#include "internal/lancast/forwarder.h"
#include "internal/logger/logger.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::lancast {

// How long one read of a capture waits at most; it bounds how long a
// capture takes to notice that it should end.
inline constexpr std::chrono::seconds kReadTimeout{1};
// Consecutive failed reads after which a capture ends itself.
inline constexpr int kMaxReadFailures = 6;

// One open capture of an interface. read and close run on the capture's own
// task; wake may run on any thread.
class capture {
 public:
  virtual ~capture() = default;
  // Waits at most about kReadTimeout for what arrived and calls fn with each
  // captured IPv4 packet; the bytes read, 0 when nothing came in time, or
  // the error (with its errno).
  virtual errors::Expected<std::size_t> read(const seenFunc& fn) = 0;
  // Makes a read in progress return soon; a capture whose reads time out by
  // themselves may ignore it.
  virtual void wake() {}
  // Closes the device.
  virtual void close() = 0;
};

// Opens and configures the capture of one interface.
using openFunc = std::function<errors::Expected<std::shared_ptr<capture>>(const std::string& name)>;

class bpfWatcher final : public watcher {
 public:
  bpfWatcher(seenFunc seen, logger::Logf logf, openFunc open);
  // Closes, and joins every capture task.
  ~bpfWatcher() override;

  void close() override QM_EXCLUDES(mu_);
  void refresh(const std::vector<nic>& scan) override QM_EXCLUDES(mu_);

  // The interfaces with a capture now (tests).
  std::set<std::string> capturing() QM_EXCLUDES(mu_);

 private:
  struct bpfReader {
    std::shared_ptr<capture> dev;
    std::atomic<bool> stop{false};
  };
  void endLocked(const std::shared_ptr<bpfReader>& r) QM_REQUIRES(mu_);
  void read(const std::string& name, std::shared_ptr<bpfReader> r) QM_EXCLUDES(mu_);

  seenFunc seen_;
  logger::Logf logf_;
  openFunc open_;
  task::Mutex mu_;
  std::map<std::string, std::shared_ptr<bpfReader>> readers_ QM_GUARDED_BY(mu_);
  std::set<std::string> failed_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
  task::Group tasks_;  // the capture tasks
};

// The Linux capture: a packet socket bound to the interface with the
// capture filter attached, which hands over what this machine sends.
errors::Expected<std::shared_ptr<capture>> openPacketCapture(const std::string& name);

}  // namespace qm::lancast
