// The node's registration (state.json), the status file beside it, the
// state directory, and the JSON file helpers every state file of the node
// goes through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/files/files.h"
#include "internal/jsonx/field.h"
#include "internal/jsonx/jsonx.h"
#include "internal/client/records/records.h"
#include "internal/disco/key.h"
#include "internal/wgkey/wgkey.h"

namespace qm::client {

inline constexpr std::string_view kDefaultInterface = "quillmere0";
inline constexpr int kDefaultListenPort = 41642;

// The disco private key as state.json holds it: standard base64, "" for
// none. A text that is not a key reads as none, so that a fresh key
// replaces it (ensureDiscoKey) rather than the whole state failing to load.
struct storedDiscoKey {
  disco::Key key;
  std::string MarshalText() const { return key.MarshalText(); }
  errors::Expected<void> UnmarshalText(std::string_view text) {
    if (!key.UnmarshalText(text)) key = disco::Key();
    return {};
  }
  bool operator==(const storedDiscoKey&) const = default;
};

// The node's registration; every member is always written. The keys are
// written as standard base64, "" for none; a key text that is not a key
// (but for the disco key, see above) makes the file unreadable.
struct State {
  std::string serverUrl;
  std::string interface;
  int listenPort = 0;
  wgkey::PrivateKey privateKey;  // the WireGuard private key
  wgkey::NodeKey publicKey;      // its public half, the node key
  storedDiscoKey discoKey;
  std::string nodeToken;   // empty: not registered or signed out
  std::string nodeId;
  std::string name;
  std::string ipv4;
  std::string domain;
  bool operator==(const State&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("serverUrl", &State::serverUrl), Field("interface", &State::interface),
                           Field("listenPort", &State::listenPort), Field("privateKey", &State::privateKey),
                           Field("publicKey", &State::publicKey), Field("discoKey", &State::discoKey),
                           Field("nodeToken", &State::nodeToken), Field("nodeId", &State::nodeId),
                           Field("name", &State::name), Field("ipv4", &State::ipv4), Field("domain", &State::domain));
  }
};

// What reading a JSON file found: whether the file exists, and the read or
// decode error. A missing file is no error.
struct ReadResult {
  bool exists = false;
  std::optional<errors::Error> error;
};

// A record read from a file. On a decode error the value holds what was
// decoded before it; callers ignore it.
template <class T>
struct Loaded {
  T value;
  bool exists = false;
  std::optional<errors::Error> error;
};

// The default state directory: /var/lib/corvale for root, else the user's
// configuration directory joined with "corvale", else ".corvale".
std::string DefaultStateDir();
// DefaultStateDir for the given effective user and environment.
std::string defaultStateDirFor(unsigned euid, const std::function<std::string(const char*)>& getenv);

// Creates dir and its missing parents with mode 0700 and narrows dir itself
// to 0700. A folder that is a link, belongs to another user or is writable
// by other users is refused (files::CheckOwnedDir). Callers wrap the error
// as "secure state dir %s: %w".
errors::Expected<void> secureStateDir(const std::string& dir);

// Reads state.json in dir. An interface named exactly "corvale0" reads as
// "quillmere0". Callers wrap the error as "read state: %w".
Loaded<State> LoadState(const std::string& dir);
errors::Expected<void> SaveState(const std::string& dir, const State& st);

Loaded<Status> LoadStatus(const std::string& dir);
errors::Expected<void> saveStatus(const std::string& dir, const Status& st);
// What statusText keeps from one record's text for the next: the peers'
// text, each connection's text beside the connection it was made from, and
// the record's text itself, whose room the next one reuses.
struct statusMemo {
  std::string peers;
  std::vector<PeerConn> conns;
  std::vector<std::string> connTexts;
  std::string text;
  // Room for the next record's lists.
  std::vector<PeerConn> spareConns;
  std::vector<std::string> spareTexts;
};
// The text saveStatus writes, held in memo.text until the next call with
// the memo. The peers' text, most of it, is left in memo.peers; with
// reusePeers it is taken from there instead, as an earlier call made it for
// the same peers. A connection equal to one of the memo's takes its kept
// text; only the others are written anew. The peers and connections are put
// back before it returns.
errors::Expected<std::string_view> statusText(Status& st, statusMemo& memo, bool reusePeers);
// Writes a text made by statusText to status.json, replacing the file whole.
errors::Expected<void> saveStatusText(const std::string& dir, std::string_view text);

// dir joined with a file name ("state.json" when dir is empty).
std::string joinPath(const std::string& dir, std::string_view name);

// Replaces the file whole (see files::WriteFileAtomic).
errors::Expected<void> writeFileAtomic(const std::string& path, std::string_view data);

// Reads the file into target. A missing file leaves target untouched and
// gives exists false without error; a read error gives exists false; a
// decode error gives exists true.
template <class T>
ReadResult readJSON(const std::string& path, T& target) {
  auto data = files::ReadFile(path);
  if (!data) return {false, data.error()};
  if (!data->has_value()) return {false, std::nullopt};
  auto r = jsonx::Unmarshal(**data, target);
  if (!r) return {true, r.error()};
  return {true, std::nullopt};
}

// Writes the value as JSON indented by two spaces, without a final line
// break, through writeFileAtomic.
template <class T>
errors::Expected<void> writeJSON(const std::string& path, const T& value) {
  auto text = jsonx::MarshalIndent(value);
  if (!text) return std::unexpected(text.error());
  return writeFileAtomic(path, *text);
}

}  // namespace qm::client
