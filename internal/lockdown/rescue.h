// The rescue process: a second, small process of the program, run by its
// own service unit, that opens SSH on a valid emergency knock even when the
// service is down. It follows the lockdown setting and the emergency key in
// the service's state directory, listens for knocks while it can, records
// each opening for the service to report, and announces itself in
// "rescue.json" every 10 seconds; while that file says it is ready and
// listening, the service leaves the knock port to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/lockdown/key.h"
#include "internal/lockdown/system.h"
#include "internal/lockdown/verifier.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"
#include "internal/task/signal.h"

namespace qm::lockdown {

inline constexpr std::string_view kRescueFile = "rescue.json";
inline constexpr std::string_view kRescueUnit = "quillmere-rescue.service";
inline constexpr std::string_view kRescueUnitPath = "/etc/systemd/system/quillmere-rescue.service";
// How often the rescue process writes its status, and how old a status may
// be before the process counts as gone.
inline constexpr std::chrono::seconds kRescueEvery{10};
inline constexpr std::chrono::seconds kRescueFresh{60};

// "rescue.json".
struct rescueStatus {
  int pid = 0;
  clock::Time updatedAt;
  bool listening = false;  // holds the knock port, with a key
  // Wants the knock port (knocks count now) while another process holds it.
  bool waiting = false;
  std::optional<clock::Time> readyAt;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("pid", &rescueStatus::pid), jsonx::Field("updatedAt", &rescueStatus::updatedAt),
                           jsonx::Field("listening", &rescueStatus::listening),
                           jsonx::Field("waiting", &rescueStatus::waiting, jsonx::OmitEmpty),
                           jsonx::Field("readyAt", &rescueStatus::readyAt, jsonx::OmitEmpty));
  }
};

// The status file, or none when it cannot be read or parsed.
std::optional<rescueStatus> readRescueStatus(const std::string& stateDir);
// "active", "starting", "not installed" or "not running"; unitPath is the
// rescue unit's file. "active": a fresh status whose knocks count now and
// that holds the knock port or waits for it; the service then lets the port
// go to it.
std::string rescueState(const std::string& stateDir, const clock::Time& now,
                        const std::string& unitPath = std::string(kRescueUnitPath));

// Whether the service's "prefs.json" has lockdown on (false when the file is
// missing or unreadable).
bool lockdownOn(const std::string& stateDir);

struct RescueOptions {
  // Knocks count this long after the key is first read (kStartDelay but
  // in tests).
  std::chrono::nanoseconds knockDelay = kStartDelay;
  // The program file whose replacement ends the process; empty: the
  // running program's.
  std::string exe;
};

// Runs the rescue process until ctx ends or the program file changes; fails
// at once with the layer's Preflight error.
errors::Expected<void> RunRescue(const task::Context& ctx, const std::string& stateDir, const logger::Logf& logf,
                                 lockdownSystem& sys, const RescueOptions& opts = {});

// The state of the rescue process, one step at a time (RunRescue drives it).
class rescuer {
 public:
  rescuer(std::string stateDir, lockdownSystem& sys, logger::Logf logf, std::chrono::nanoseconds knockDelay);

  // Reads the setting and the key and writes the status.
  void refresh(const clock::Time& now) QM_EXCLUDES(mu_);
  // A datagram from the knock socket.
  void knock(std::span<const std::uint8_t> datagram, const netaddr::Addr& source, const clock::Time& now)
      QM_EXCLUDES(mu_);
  // Once knocks count, holds the knock port until ctx ends, trying again
  // while another process holds it or the socket failed.
  void listen(const task::Context& ctx) QM_EXCLUDES(mu_);

 private:
  const std::string dir_;
  lockdownSystem& sys_;
  const logger::Logf logf_;
  const std::chrono::nanoseconds delay_;

  task::Mutex mu_;
  std::shared_ptr<Verifier> v_ QM_GUARDED_BY(mu_);
  clock::Time readyAt_ QM_GUARDED_BY(mu_);
  std::optional<Key> key_ QM_GUARDED_BY(mu_);
  std::optional<bool> on_ QM_GUARDED_BY(mu_);  // none before the first step
  bool trying_ QM_GUARDED_BY(mu_) = false;   // the listener wants the port
  bool holding_ QM_GUARDED_BY(mu_) = false;  // and has it
  task::Signal stepped_;                     // a refresh ran
};

}  // namespace qm::lockdown
