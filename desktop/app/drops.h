// File drops in the desktop app: sending the files the user picks or drops
// on a device row to that device (one transfer per device at a time, with
// progress events for the page), and receiving files from the user's other
// machines into Downloads with a notice.
//
// Locks: mu_ guards only the running transfers; a transfer's cancel is
// called outside it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "desktop/app/app.h"
#include "internal/drop/drop.h"
#include "internal/task/group.h"

namespace qm::desktop {

// The refusal of files while the workspace turned drops off, and the end of
// the refusal of anyone but the user's own machines.
inline constexpr std::string_view kDropsOff = "your workspace has turned sending files off";
inline constexpr std::string_view kDropsNotThis = "this computer";

class Drops {
 public:
  Drops(App& app, Shell& shell, const Options& opts);
  ~Drops();
  Drops(const Drops&) = delete;
  Drops& operator=(const Drops&) = delete;

  // Starts one transfer of the files, in order, to one of the user's own
  // online machines (by its IPv4 address); returns at once.
  errors::Expected<void> Send(const std::string& ip, const std::vector<std::string>& paths) QM_EXCLUDES(mu_);
  // Cancels the running transfer to that address, if any.
  void Cancel(const std::string& ip) QM_EXCLUDES(mu_);
  // Whether a transfer to that address runs (for tests).
  bool Sending(const std::string& ip) QM_EXCLUDES(mu_);

  // The "POST /drop/v0" receiver (who may send is the peer routes' rule).
  const drop::Receiver& Receiver() const { return receiver_; }

  // Ends the transfers, notices and reports in flight.
  void Stop();

 private:
  void transfer(const task::Context& ctx, const std::string& ip, const std::string& device,
                const std::vector<std::string>& paths);
  void saved(const std::string& path, const std::string& from, std::int64_t size);
  void logf(const std::string& line) const;

  App& app_;
  Shell& shell_;
  const Options& opts_;
  drop::Receiver receiver_;

  task::Mutex mu_;
  std::map<std::string, task::CancelFunc> sending_ QM_GUARDED_BY(mu_);

  task::Group tasks_;
};

}  // namespace qm::desktop
