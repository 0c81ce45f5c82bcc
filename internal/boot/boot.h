// Boot entries: restarting into another installed system once. On Linux the
// firmware's entries are read and the next boot is chosen with efibootmgr,
// on a machine that starts through UEFI; macOS cannot choose, so both
// operations refuse there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/command/command.h"
#include "internal/errors/errors.h"

namespace qm::boot {

using Entry = client::Entry;

// The refusal on a machine that cannot choose what it starts next.
extern const std::string_view kNoChoice;

// The machine's boot firmware, reached through a command runner and a file
// root (where /sys/firmware/efi is looked for).
class Firmware {
 public:
  // Real commands and "/" when not given.
  explicit Firmware(std::shared_ptr<command::Runner> runner = nullptr, std::string root = "/");

  // The firmware's boot entries in its own order, the running one marked
  // current.
  errors::Expected<std::vector<Entry>> List() const;
  // "%q isn't a boot entry" unless the id is four hexadecimal digits and
  // names one of List's entries; the refusal of List when it fails; else the
  // firmware starts that entry at the next boot only.
  errors::Expected<void> SetNext(std::string_view id) const;

 private:
  std::shared_ptr<command::Runner> runner_;
  std::string root_;
};

// The entries of efibootmgr's listing.
std::vector<Entry> ParseEfibootmgr(std::string_view out);

// This machine's, through Firmware().
errors::Expected<std::vector<Entry>> List();
errors::Expected<void> SetNext(std::string_view id);

}  // namespace qm::boot
