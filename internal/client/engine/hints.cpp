#include "internal/client/engine/hints.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"

namespace qm::client {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeKey(const std::string& text, sprayHints::NodeKey& out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); i++) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::shared_ptr<sprayHints> loadSprayHints(const std::string& stateDir) {
  if (stateDir.empty()) return std::make_shared<sprayHints>("", std::vector<std::string>{});
  std::string path = (std::filesystem::path(stateDir) / "direct-hints.json").string();
  std::vector<std::string> keys;
  auto data = files::ReadFile(path);
  if (data && data->has_value()) {
    std::vector<std::string> decoded;
    if (jsonx::Unmarshal(**data, decoded)) keys = std::move(decoded);
  }
  return std::make_shared<sprayHints>(std::move(path), std::move(keys));
}

std::vector<sprayHints::NodeKey> sprayHints::peers() const {
  task::MutexLock lock(mu_);
  std::vector<NodeKey> out;
  out.reserve(keys_.size());
  for (const auto& k : keys_) {
    NodeKey key;
    if (decodeKey(k, key)) out.push_back(key);
  }
  return out;
}

void sprayHints::worked(const NodeKey& key) {
  std::string text = fmt::format("{:02x}", fmt::join(key, ""));
  task::MutexLock lock(mu_);
  if (std::find(keys_.begin(), keys_.end(), text) != keys_.end()) return;
  keys_.push_back(std::move(text));
  if (keys_.size() > kMaxSprayHints) keys_.erase(keys_.begin(), keys_.end() - kMaxSprayHints);
  if (path_.empty()) return;
  auto json = jsonx::Marshal(keys_);
  if (!json) return;
  // A failed write leaves the old file; the next new key tries again.
  (void)files::WriteFileAtomic(path_, *json);
}

}  // namespace qm::client
