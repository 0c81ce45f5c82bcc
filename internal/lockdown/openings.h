// Emergency openings: what a valid knock does (SSH opened for its sender
// for 15 minutes), and the record of every opening kept in the state
// directory, so that a restart opens it again and the rescue process's
// openings reach the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/lockdown/system.h"
#include "internal/lockdown/verifier.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"

namespace qm::lockdown {

// How long a knock opens SSH.
inline constexpr std::chrono::minutes kOpenFor{15};
// The folder of the opening records in the state directory.
inline constexpr std::string_view kOpensDir = "emergency-opens";

// One opening, a file "<at in Unix ns>-<ip with : and . as _>.json".
struct emergencyOpen {
  std::string ip;  // IPv4 dotted (mapped addresses reduced), IPv6 short form
  clock::Time at;
  clock::Time until;
  bool reported = false;  // handed to the coordination server's report
  std::string path;       // its own file; not stored

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("ip", &emergencyOpen::ip), jsonx::Field("at", &emergencyOpen::at),
                           jsonx::Field("until", &emergencyOpen::until),
                           jsonx::Field("reported", &emergencyOpen::reported, jsonx::OmitEmpty));
  }
};

// The source as an opening names it: IPv4-mapped reduced to IPv4.
std::string openIP(const netaddr::Addr& source);

// Checks the datagram and, for a valid knock, opens SSH for its sender for
// kOpenFor. Refusals are logged within the verifier's limits; datagrams
// that are no knock are dropped silently. Gives the SSH ports and whether
// it opened.
std::pair<std::vector<int>, bool> openForKnock(lockdownSystem& sys, Verifier& v, std::span<const std::uint8_t> datagram,
                                               const netaddr::Addr& source, const clock::Time& now,
                                               const logger::Logf& logf);

// Writes the record of an opening (folder 0700, file 0600, replaced whole).
errors::Expected<void> recordOpen(const std::string& stateDir, const std::string& ip, const clock::Time& at,
                                  const clock::Time& until, bool reported);

// The records in the folder, in directory order, each with its path. A
// record is dead when it cannot be read or parsed, or when it has ended
// and was reported; dead ones are left out, and deleted when deleteDead.
// An unreported record stays after its end until it is reported.
std::vector<emergencyOpen> readOpens(const std::string& stateDir, const clock::Time& now, bool deleteDead);

// Opens SSH again for every recorded opening still running, for the rest of
// its time; gives the latest end among them (zero when none).
clock::Time reopen(lockdownSystem& sys, const std::string& stateDir, const clock::Time& now,
                   const logger::Logf& logf);

}  // namespace qm::lockdown
