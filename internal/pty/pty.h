// Login shells on pseudo-terminals, for remote terminal sessions: the shell
// of an account ("su -l <account>") with the terminal's other side as its
// standard input, output, error and controlling terminal, and a clean
// environment of three variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"

namespace qm::pty {

// A shell on a pseudo-terminal. Read, Write and Resize act on the
// controlling side; Read and Write may run on two tasks while a third calls
// Close.
class Session {
 public:
  virtual ~Session() = default;
  // Hangs up the terminal; a shell still running 2 s later is killed with
  // its process group. Idempotent, always succeeds.
  virtual errors::Expected<void> Close() = 0;
  // Output of the terminal; netio::EndOfStream once the shell's side is gone
  // or Close ran.
  virtual errors::Expected<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  virtual errors::Expected<void> Resize(int cols, int rows) = 0;
  // Blocks until the shell has ended: its exit status, -1 when a signal
  // ended it.
  virtual int Wait() = 0;
  // Input to the terminal.
  virtual errors::Expected<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

// The shell's environment, exactly.
inline constexpr const char* kEnvironment[] = {
    "TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

struct Options {
  // The program and arguments before the account; empty: "su" from the
  // service's search path with "-l". Tests run a shell of their own.
  std::vector<std::string> shell;
  // Times the 2 s grace of Close; the machine's when none.
  const clock::Clock* clk = nullptr;
};

// Starts the shell of account on a new terminal of cols × rows.
errors::Expected<std::unique_ptr<Session>> Start(const std::string& account, int cols, int rows,
                                                 const Options& opts = {});

}  // namespace qm::pty
