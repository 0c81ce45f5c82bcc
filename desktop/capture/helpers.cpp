#include "desktop/capture/helpers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace qm::capture {
namespace {

errors::Expected<pid_t> spawnSelf(const std::vector<std::string>& extraEnv) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return errors::FailErrno(errno, "find this program");
  exe[n] = 0;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()); rc != 0) {
    return errors::FailErrno(rc, "start capture helper");
  }
  return pid;
}

// A text in double quotes with backslash escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> HelperEnvironment(const std::string& url, int n, pid_t parent) {
  return {"QUILLMERE_CAPTURE_URL=" + url, "QUILLMERE_CAPTURE_SOURCE=Screen " + std::to_string(n),
          "QUILLMERE_CAPTURE_PARENT=" + std::to_string(parent), "QUILLMERE_WEBVIEW2_ARGS="};
}

Helpers::Helpers(Options opts) : opts_(std::move(opts)) {}

Helpers::~Helpers() {
  StopAll();
  group_.Stop();
}

errors::Expected<void> Helpers::Start(int n, const std::string& url) {
  task::MutexLock lock(mu_);
  if (procs_.contains(n) || native_.contains(n)) return {};
  if (opts_.native) {
    auto h = std::make_shared<Native>();
    auto [ctx, cancel] = task::WithCancel(group_.ctx());
    h->stop = cancel;
    native_[n] = h;
    group_.Go([this, n, url, h, ctx = ctx](const task::Context&) {
      auto err = opts_.native(n, url, ctx);
      if (!err) opts_.logf("remote: monitor {}: {}", n, err.error());
      task::MutexLock l(mu_);
      if (auto it = native_.find(n); it != native_.end() && it->second == h) native_.erase(it);
    });
    return {};
  }
  auto env = HelperEnvironment(url, n, ::getpid());
  auto pid = opts_.spawn ? opts_.spawn(env) : spawnSelf(env);
  if (!pid) return std::unexpected(pid.error());
  procs_[n] = *pid;
  group_.Go([this, n, p = *pid](const task::Context&) {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    task::MutexLock l(mu_);
    if (auto it = procs_.find(n); it != procs_.end() && it->second == p) procs_.erase(it);
  });
  return {};
}

bool Helpers::Running(int n) const {
  task::MutexLock lock(mu_);
  return procs_.contains(n) || native_.contains(n);
}

void Helpers::StopAll() {
  std::map<int, pid_t> procs;
  {
    task::MutexLock lock(mu_);
    procs.swap(procs_);
    for (auto& [n, h] : native_) h->stop();
    native_.clear();
  }
  for (auto& [n, pid] : procs) ::kill(pid, SIGKILL);
}

std::optional<HelperMode> ReadHelperMode(const std::function<std::string(const char*)>& getenv) {
  HelperMode m;
  m.url = getenv("QUILLMERE_CAPTURE_URL");
  m.source = getenv("QUILLMERE_CAPTURE_SOURCE");
  if (m.url.empty() || m.source.empty()) return std::nullopt;
  m.webViewArgs = "--auto-select-desktop-capture-source=" + quoted(m.source);
  std::string parent = getenv("QUILLMERE_CAPTURE_PARENT");
  if (!parent.empty()) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(parent.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == 0 && v > 0) m.parent = static_cast<pid_t>(v);
  }
  return m;
}

std::string HelperDataFolder(const std::string& cacheDir, const std::string& source) {
  std::string name = source;
  for (char& c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) c = '-';
  }
  return cacheDir + "/Quillmere/capture/" + name;
}

void ExitWithParent(const task::Context& ctx, pid_t parent, const std::function<bool(pid_t)>& alive,
                    const std::function<void()>& exit) {
  while (ctx.Sleep(std::chrono::seconds(2))) {
    if (!alive(parent)) {
      exit();
      return;
    }
  }
}

}  // namespace qm::capture
