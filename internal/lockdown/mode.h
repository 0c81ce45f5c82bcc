// Where lockdown stands, as a value; a leaf the service's interfaces include.
#pragma once

#include <string_view>

namespace qm::lockdown {

enum class Mode {
  // Lockdown is off: the machine's firewall is as its owner left it.
  off,
  // Lockdown is on for a trial: it rolls back by itself at the trial's
  // deadline unless it is confirmed first.
  trial,
  // Lockdown is on and confirmed: it stays until it is turned off.
  on,
};

// The word the status documents carry for a mode: "" (off), "trial" or "on".
constexpr std::string_view ModeWord(Mode m) {
  switch (m) {
    case Mode::off:
      return "";
    case Mode::trial:
      return "trial";
    case Mode::on:
      return "on";
  }
  return "";
}

}  // namespace qm::lockdown
