#include "internal/client/lock.h"

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "internal/jsonx/base64.h"
#include "internal/task/mutex.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::client {

namespace {

// Makers of the key file in this process take turns, so that two that find
// no file end with the one key the file holds.
task::Mutex keyFileMu;

// The state that trusts only a key no signature can match: every peer is
// dropped and no update applies, until lock.json is deleted.
lock::State damagedState() { return lock::State{.keys = {"lk:damaged"}}; }

}  // namespace

errors::Expected<lock::PrivateKey> LockKey(const std::string& dir) {
  const std::string path = joinPath(dir, kLockKeyFile);
  task::MutexLock hold(keyFileMu);
  auto data = files::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  if (data->has_value()) {
    auto bytes = jsonx::DecodeBase64(text::TrimSpace(**data));
    OPENSSL_cleanse((*data)->data(), (*data)->size());
    lock::PrivateKey key{};
    bool ok = bytes && bytes->size() == key.size();
    if (ok) std::copy(bytes->begin(), bytes->end(), key.begin());
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!ok) return errors::Fail("{} is damaged", path);
    return key;
  }
  auto key = lock::NewKey();
  if (!key) return std::unexpected(key.error());
  std::string text = jsonx::EncodeBase64(std::span<const std::uint8_t>(*key));
  auto w = writeFileAtomic(path, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!w) return std::unexpected(w.error());
  return key;
}

errors::Expected<loadedLock> loadLockChain(const std::string& dir) {
  lockChain file;
  auto r = readJSON(joinPath(dir, kLockChainFile), file);
  if (r.error) return std::unexpected(*r.error);
  auto st = lock::Verify(file.updates);
  if (!st) return errors::Fail(errors::Wrapf(st.error(), "saved device signing chain: {}", st.error()));
  return loadedLock{std::move(file.updates), std::move(*st)};
}

advancedLock advanceLock(const std::vector<Update>& chain, const std::optional<lockInfo>& info,
                         const lock::State& st) {
  if (!info || info->head == st.head || info->updates.empty()) return {chain, st, std::nullopt};
  if (!st.Enabled() && st.head.empty() && info->updates.front().kind == "genesis") {
    auto adopted = lock::Verify(info->updates);
    if (!adopted) return {chain, st, adopted.error()};
    return {info->updates, std::move(*adopted), std::nullopt};
  }
  advancedLock out{chain, st, std::nullopt};
  for (const auto& u : info->updates) {
    auto next = out.st.Apply(u);
    if (!next) {
      out.err = next.error();
      break;
    }
    out.chain.push_back(u);
    out.st = std::move(*next);
  }
  return out;
}

std::pair<std::vector<Peer>, std::vector<std::string>> lockFilter(const lock::State& st, std::vector<Peer> peers) {
  // Both halves named: a braced {} second half would pick the pair's copying
  // constructor and copy every peer of the map.
  if (!st.Enabled()) return {std::move(peers), std::vector<std::string>{}};
  std::vector<Peer> kept;
  std::vector<std::string> dropped;
  for (auto& p : peers) {
    if (st.VerifyNode(p.lockSig, p.nodeKey, p.id)) {
      kept.push_back(std::move(p));
    } else {
      dropped.push_back(p.name);
    }
  }
  return {std::move(kept), std::move(dropped)};
}

void lockState::load(const std::string& dir, const logger::Logf& logf) {
  if (loaded_) return;
  loaded_ = true;
  if (auto k = LockKey(dir); !k) {
    logf("device signing: lock key: {}", k.error());
    key_.clear();
  } else {
    key_ = lock::KeyOf(*k);
    OPENSSL_cleanse(k->data(), k->size());
  }
  auto chain = loadLockChain(dir);
  if (!chain) {
    logf("device signing: {}; connecting to no one until it's fixed (delete {} to take the workspace's chain again)",
         chain.error(), joinPath(dir, kLockChainFile));
    updates_.clear();
    st_ = damagedState();
    return;
  }
  updates_ = std::move(chain->updates);
  st_ = std::move(chain->st);
}

void lockState::enforce(const std::string& dir, const logger::Logf& logf, mapResponse& m) {
  load(dir, logf);
  advancedLock adv = advanceLock(updates_, m.lock, st_);
  if (adv.err) {
    if (adv.err->message() != lastErr_) {
      lastErr_ = adv.err->message();
      logf("device signing: refused an update from the coordinator: {}", *adv.err);
    }
  } else {
    lastErr_.clear();
  }
  if (adv.st.head != st_.head) {
    bool wasOn = st_.Enabled();
    updates_ = std::move(adv.chain);
    st_ = std::move(adv.st);
    if (auto w = writeJSON(joinPath(dir, kLockChainFile), lockChain{updates_}); !w) {
      logf("device signing: save chain: {}", w.error());
    }
    if (!wasOn && st_.Enabled()) logf("device signing is on: connecting only to machines a trusted device signed");
    if (wasOn && !st_.Enabled()) logf("device signing is off");
  }
  auto [kept, dropped] = lockFilter(st_, std::move(m.peers));
  m.peers = std::move(kept);
  lockedOut_ = std::move(dropped);
  selfSigned_ = st_.VerifyNode(m.self.lockSig, m.self.nodeKey, m.self.id);
  std::string joined = fmt::format("{}", fmt::join(lockedOut_, ", "));
  if (joined != lastOut_) {
    lastOut_ = joined;
    if (!joined.empty()) {
      logf("device signing: not connecting to {}: not signed yet (run `{} lock sign <name>` on a trusted device)",
           joined, version::kProgramName);
    }
  }
}

std::optional<LockInfo> lockState::info() const {
  if (!st_.Enabled()) return std::nullopt;
  return LockInfo{.on = true, .selfSigned = selfSigned_, .lockedOut = lockedOut_, .refused = lastErr_};
}

}  // namespace qm::client
