// Remote terminal sessions: a "terminal:<id>" feature asks for a shell on
// this machine. While the owner allows them, the service dials out to the
// coordination server for the session, reads the account and window size
// of its start frame, runs that account's login shell on a pseudo-terminal
// and pumps bytes both ways until either side ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/feature.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/pty/pty.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/terminal/conn.h"

namespace qm::daemon {

struct TerminalConfig {
  std::string stateDir;
  logger::Logf logf;
  // The owner's switch, read without any lock.
  std::function<bool()> on;
  // Opens a session's stream (client::DialTerminal by default).
  std::function<errors::Expected<std::unique_ptr<terminal::Conn>>(const task::Context& ctx, const std::string& id)>
      dial;
  // Starts a shell (pty::Start by default).
  std::function<errors::Expected<std::unique_ptr<pty::Session>>(const std::string& account, int cols, int rows)>
      start;
};

// Window sizes outside 2-500 columns or 2-300 rows become 80 × 24.
int TerminalCols(int cols);
int TerminalRows(int rows);

class Terminals final : public Feature {
 public:
  // The sessions run as tasks under parent, whose clock times them.
  Terminals(TerminalConfig cfg, const task::Context& parent = task::Context());
  ~Terminals() override;
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  std::string_view Name() const override { return "terminals"; }
  // Puts Take on the service's status records and CloseAll on switching
  // sessions off.
  void Hook(Hooks& hooks) override;
  // Closes every session and waits for their tasks.
  void Stop() override;
  // Starts a session for every new "terminal:" id; an id stays seen for an
  // hour from when it first came.
  void Take(const std::vector<std::string>& features) QM_EXCLUDES(mu_);
  // Closes every open session, each on its own task.
  void CloseAll() QM_EXCLUDES(mu_);
  // The sessions open now (for tests).
  std::size_t Open() QM_EXCLUDES(mu_);

 private:
  void run(const task::Context& ctx, const std::string& id) QM_EXCLUDES(mu_);

  TerminalConfig cfg_;
  task::Context parent_;
  task::Mutex mu_;  // the terminal lock; never held with another
  std::map<std::string, clock::MonoTime> seen_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::function<void()>> open_ QM_GUARDED_BY(mu_);
  task::Group tasks_;
};

}  // namespace qm::daemon
