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

namespace {

// Each connection's text as MarshalIndent writes it in the record's "conns"
// list. A connection equal to the memo's one with its node key takes the
// memo's text; the memo is walked along in node key order, as the tunnel
// gives the connections (a list in another order only reuses less). The
// memo then holds these connections and texts; its earlier lists are kept
// as room for the next record's.
errors::Expected<void> makeConnTexts(const std::vector<PeerConn>& conns, statusMemo& memo) {
  std::vector<PeerConn>& kept = memo.spareConns;
  std::vector<std::string>& texts = memo.spareTexts;
  kept.clear();
  texts.clear();
  kept.reserve(conns.size());
  texts.reserve(conns.size());
  std::size_t j = 0;
  for (const PeerConn& c : conns) {
    while (j < memo.conns.size() && memo.conns[j].nodeKey < c.nodeKey) ++j;
    if (j < memo.conns.size() && memo.conns[j] == c) {
      kept.push_back(std::move(memo.conns[j]));
      texts.push_back(std::move(memo.connTexts[j]));
      ++j;
      continue;
    }
    auto t = jsonx::MarshalIndentAt(c, 2);
    if (!t) {
      memo.conns.clear();
      memo.connTexts.clear();
      return std::unexpected(t.error());
    }
    kept.push_back(c);
    texts.push_back(std::move(*t));
  }
  std::swap(memo.conns, kept);
  std::swap(memo.connTexts, texts);
  return {};
}

}  // namespace

errors::Expected<std::string_view> statusText(Status& st, statusMemo& memo, bool reusePeers) {
  if (st.peers.empty()) memo.peers.clear();
  else if (!reusePeers || memo.peers.empty()) {
    memo.peers.clear();
    auto t = jsonx::MarshalIndentAt(st.peers, 1);
    if (!t) return std::unexpected(t.error());
    memo.peers = std::move(*t);
  }
  if (!st.conns.empty()) {
    if (auto r = makeConnTexts(st.conns, memo); !r) return std::unexpected(r.error());
  } else {
    memo.conns.clear();
    memo.connTexts.clear();
  }
  // The rest of the record with no peers and no connections, which reads
  // "peers": null on the one line at the top level that begins so (deeper
  // lines are indented further, and texts hold no line breaks); the peers'
  // text goes there, and the connections' member, which comes next, right
  // after it.
  std::vector<Peer> peers = std::move(st.peers);
  std::vector<PeerConn> connList = std::move(st.conns);
  st.peers.clear();
  st.conns.clear();
  auto rest = jsonx::MarshalIndent(st);
  st.peers = std::move(peers);
  st.conns = std::move(connList);
  if (!rest) return std::unexpected(rest.error());
  constexpr std::string_view slot = "\n  \"peers\": null";
  auto at = rest->find(slot);
  if (at == std::string::npos) {
    auto whole = jsonx::MarshalIndent(st);
    if (!whole) return std::unexpected(whole.error());
    memo.text = std::move(*whole);
    return std::string_view(memo.text);
  }
  std::size_t value = at + slot.size() - 4;
  std::size_t size = rest->size() + memo.peers.size() + 32;
  for (const std::string& t : memo.connTexts) size += t.size() + 6;
  // The text of the last record is overwritten in place: its room is reused.
  std::string& out = memo.text;
  out.clear();
  out.reserve(size);
  out.append(*rest, 0, value);
  if (st.peers.empty()) out += "null";
  else out += memo.peers;
  if (!memo.connTexts.empty()) {
    out += ",\n  \"conns\": [";
    for (std::size_t i = 0; i < memo.connTexts.size(); ++i) {
      if (i > 0) out += ',';
      out += "\n    ";
      out += memo.connTexts[i];
    }
    out += "\n  ]";
  }
  out.append(*rest, value + 4);
  return std::string_view(out);
}

errors::Expected<void> saveStatusText(const std::string& dir, std::string_view text) {
  return writeFileAtomic(joinPath(dir, "status.json"), text);
}

errors::Expected<void> writeFileAtomic(const std::string& path, std::string_view data) {
  return files::WriteFileAtomic(path, data);
}

}  // namespace qm::client
