#include "internal/lockdown/keyfile.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/version/version.h"

namespace qm::lockdown {

namespace {

struct keyFile {
  std::string key;
  clock::Time createdAt;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("key", &keyFile::key), jsonx::Field("createdAt", &keyFile::createdAt));
  }
};

std::string keyPath(const std::string& stateDir) { return stateDir + "/" + std::string(kKeyFile); }

}  // namespace

errors::Expected<std::optional<Key>> ReadKeyFile(const std::string& stateDir, clock::Time* createdAt) {
  auto data = files::ReadFile(keyPath(stateDir));
  if (!data) return std::unexpected(data.error());
  if (!data->has_value()) return std::optional<Key>();
  keyFile f;
  std::optional<Key> key;
  if (jsonx::Unmarshal(**data, f)) {
    if (auto raw = jsonx::DecodeBase64(f.key); raw && raw->size() == std::tuple_size_v<Key>) {
      key.emplace();
      std::copy(raw->begin(), raw->end(), key->begin());
      if (createdAt != nullptr) *createdAt = f.createdAt;
      OPENSSL_cleanse(raw->data(), raw->size());
    }
  }
  OPENSSL_cleanse((*data)->data(), (*data)->size());
  OPENSSL_cleanse(f.key.data(), f.key.size());
  if (!key) {
    return errors::Fail("the emergency key file is damaged; make a new one with `sudo {} emergency rotate`",
                        version::kProgramName);
  }
  return key;
}

errors::Expected<void> WriteKeyFile(const std::string& stateDir, const Key& key, const clock::Time& createdAt) {
  keyFile f{jsonx::EncodeBase64(std::span<const std::uint8_t>(key)), createdAt};
  auto text = jsonx::Marshal(f);
  OPENSSL_cleanse(f.key.data(), f.key.size());
  if (!text) return std::unexpected(text.error());
  auto r = files::WriteFileAtomic(keyPath(stateDir), *text);
  OPENSSL_cleanse(text->data(), text->size());
  return r;
}

errors::Expected<void> RemoveKeyFile(const std::string& stateDir) {
  if (::unlink(keyPath(stateDir).c_str()) != 0 && errno != ENOENT) {
    return errors::FailErrno(errno, "remove " + keyPath(stateDir));
  }
  return {};
}

}  // namespace qm::lockdown
