// Capture helpers of one session: the monitors beyond stream 0, each
// captured in this process through the native hook, or, where there is none,
// by a child process of the desktop program in capture-helper mode (a hidden
// web view whose page produces the stream).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::capture {

// The capture of monitor n (1-based) into the capture URL until quit ends.
using NativeHelper = std::function<errors::Expected<void>(int n, const std::string& url, const task::Context& quit)>;

// Starts a child process; its pid, or an error.
using Spawner = std::function<errors::Expected<pid_t>(const std::vector<std::string>& env)>;

class Helpers {
 public:
  struct Options {
    NativeHelper native;  // empty: child processes
    Spawner spawn;        // empty: this program's own executable
    logger::Logf logf;
  };
  explicit Helpers(Options opts);
  // Stops every capture.
  ~Helpers();
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Starts the capture of monitor n once.
  errors::Expected<void> Start(int n, const std::string& url) QM_EXCLUDES(mu_);
  bool Running(int n) const QM_EXCLUDES(mu_);
  // Stops every capture of the session; child processes are killed after
  // the lock is released.
  void StopAll() QM_EXCLUDES(mu_);

 private:
  struct Native {
    task::CancelFunc stop;
  };
  const Options opts_;
  task::Group group_;
  mutable task::Mutex mu_;
  std::map<int, pid_t> procs_ QM_GUARDED_BY(mu_);
  std::map<int, std::shared_ptr<Native>> native_ QM_GUARDED_BY(mu_);
};

// The environment of a child capture helper for monitor n.
std::vector<std::string> HelperEnvironment(const std::string& url, int n, pid_t parent);

// Capture-helper mode of the desktop program, read from its environment.
struct HelperMode {
  std::string url;
  std::string source;            // "Screen <n>"
  std::optional<pid_t> parent;   // the process whose end ends this one
  std::string webViewArgs;       // lets the web view's picker select the source
};
// Nothing when this process is no capture helper.
std::optional<HelperMode> ReadHelperMode(const std::function<std::string(const char*)>& getenv);
// The web view's data folder under the cache directory: every byte outside
// 0-9, A-Z, a-z of the source name becomes "-".
std::string HelperDataFolder(const std::string& cacheDir, const std::string& source);
// Ends the process with status 0 once the parent is gone (checked every 2 s
// through alive, on ctx's clock); returns when ctx ends.
void ExitWithParent(const task::Context& ctx, pid_t parent, const std::function<bool(pid_t)>& alive,
                    const std::function<void()>& exit);

}  // namespace qm::capture
