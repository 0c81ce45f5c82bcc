// One machine of the end-to-end tests, as a process of its own inside its
// network namespace:
//   e2enode register <state-dir> <log-file> <server-url> <auth-key> <hostname>
//   e2enode run <state-dir> <log-file>
// register joins with the auth key; run hosts the node until SIGTERM or
// SIGINT, then writes "run ended: " and how (ok, removed, key expired, or
// the error) as its last log line. Every log line, and standard error, goes
// to the log file.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "internal/client/login.h"
#include "internal/client/engine/engine.h"
#include "internal/client/maploop.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace {

using namespace std::chrono_literals;
using namespace qm;

logger::Logf fileLog(const std::string& path) {
  auto mu = std::make_shared<std::mutex>();
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return logger::Logf();
  return logger::Logf([mu, f](std::string_view line) {
    std::lock_guard lock(*mu);
    std::fprintf(f, "%s %.*s\n", logger::StampNow(logger::Stamp::TimeOfDay).c_str(), static_cast<int>(line.size()),
                 line.data());
    std::fflush(f);
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: e2enode register <state-dir> <log-file> <server-url> <auth-key> <hostname>\n"
               "       e2enode run <state-dir> <log-file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string cmd = argv[1];
  // The signals go to the waiting thread only.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  client::Options opts;
  opts.StateDir = argv[2];
  opts.Logf = fileLog(argv[3]);
  // Whatever else the process says (a sanitizer's report) joins the log.
  if (FILE* err = std::freopen(argv[3], "a", stderr)) std::setvbuf(err, nullptr, _IONBF, 0);
  client::runEnv env = client::defaultEnv();
  env.watchEvery = 500ms;  // status.json follows sooner
  env.backoffMax = 2s;     // and a returning coordinator is found sooner

  if (cmd == "register" && argc == 7) {
    auto r = client::Register(task::Context(), opts, {.ServerURL = argv[4], .AuthKey = argv[5], .Hostname = argv[6]},
                              env);
    if (!r) {
      opts.Logf("register failed: {}", r.error());
      return 1;
    }
    return 0;
  }
  if (cmd != "run" || argc != 4) return usage();

  auto [ctx, cancel] = task::WithCancel(task::Context());
  std::thread([stops, cancel = cancel] {
    int sig = 0;
    sigwait(&stops, &sig);
    cancel();
  }).detach();
  auto r = client::Run(ctx, opts, env);
  if (r) {
    opts.Logf("run ended: ok");
  } else if (r.error().Is(client::ErrRemoved)) {
    opts.Logf("run ended: removed: {}", r.error());
  } else if (r.error().Is(client::ErrKeyExpired)) {
    opts.Logf("run ended: key expired: {}", r.error());
  } else {
    opts.Logf("run ended: {}", r.error());
  }
  return r ? 0 : 1;
}
