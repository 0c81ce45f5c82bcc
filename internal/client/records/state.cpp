#include "internal/client/records/state.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::client {

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string defaultStateDirFor(unsigned euid, const std::function<std::string(const char*)>& getenv) {
  if (euid == 0) return "/var/lib/corvale";
  std::string config;
#ifdef __APPLE__
  std::string home = getenv("HOME");
  if (!home.empty()) config = home + "/Library/Application Support";
#else
  config = getenv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = getenv("HOME");
    if (!home.empty()) config = home + "/.config";
  } else if (config.front() != '/') {
    config.clear();  // a relative configuration directory is not used
  }
#endif
  if (config.empty()) return ".corvale";
  return joinPath(config, "corvale");
}

std::string DefaultStateDir() {
  return defaultStateDirFor(::geteuid(), [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
}

errors::Expected<void> secureStateDir(const std::string& dir) {
  if (auto r = files::MkdirAll(dir, 0700); !r) return r;
  // Whoever else may write to the folder could swap the keys in it; a wide
  // folder of this user (read or group bits) is narrowed.
  if (auto r = files::CheckOwnedDir(dir, S_IWOTH); !r) return r;
  if (::chmod(dir.c_str(), 0700) != 0) return errors::FailErrno(errno, fmt::format("chmod {}", dir));
  return {};
}

Loaded<State> LoadState(const std::string& dir) {
  Loaded<State> out;
  auto r = readJSON(joinPath(dir, "state.json"), out.value);
  out.exists = r.exists;
  out.error = std::move(r.error);
  if (out.value.interface == "corvale0") out.value.interface = std::string(kDefaultInterface);
  return out;
}

errors::Expected<void> SaveState(const std::string& dir, const State& st) {
  return writeJSON(joinPath(dir, "state.json"), st);
}

Loaded<Status> LoadStatus(const std::string& dir) {
  Loaded<Status> out;
  auto r = readJSON(joinPath(dir, "status.json"), out.value);
  out.exists = r.exists;
  out.error = std::move(r.error);
  return out;
}

errors::Expected<void> saveStatus(const std::string& dir, const Status& st) {
  return writeJSON(joinPath(dir, "status.json"), st);
}

errors::Expected<std::string> statusText(Status& st, std::string& peersText, bool reusePeers) {
  if (st.peers.empty()) {
    peersText.clear();
    return jsonx::MarshalIndent(st);
  }
  if (!reusePeers || peersText.empty()) {
    peersText.clear();
    auto t = jsonx::MarshalIndentAt(st.peers, 1);
    if (!t) return std::unexpected(t.error());
    peersText = std::move(*t);
  }
  // The rest of the record with no peers, which reads "peers": null on the
  // one line at the top level that begins so (deeper lines are indented
  // further, and texts hold no line breaks); the peers' text goes there.
  std::vector<Peer> peers = std::move(st.peers);
  st.peers.clear();
  auto rest = jsonx::MarshalIndent(st);
  st.peers = std::move(peers);
  if (!rest) return std::unexpected(rest.error());
  constexpr std::string_view slot = "\n  \"peers\": null";
  auto at = rest->find(slot);
  if (at == std::string::npos) return jsonx::MarshalIndent(st);
  std::size_t value = at + slot.size() - 4;
  std::string out;
  out.reserve(rest->size() + peersText.size());
  out.append(*rest, 0, value);
  out += peersText;
  out.append(*rest, value + 4);
  return out;
}

errors::Expected<void> saveStatusText(const std::string& dir, std::string_view text) {
  return writeFileAtomic(joinPath(dir, "status.json"), text);
}

errors::Expected<void> writeFileAtomic(const std::string& path, std::string_view data) {
  return files::WriteFileAtomic(path, data);
}

}  // namespace qm::client
