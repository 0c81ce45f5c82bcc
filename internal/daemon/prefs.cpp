#include "internal/daemon/prefs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"

namespace qm::daemon {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

}  // namespace

Prefs ReadPrefs(const std::string& dir, const logger::Logf& logf) {
  const std::string path = join(dir, kPrefsFile);
  Prefs defaults;
  auto data = files::ReadFile(path);
  if (!data) {
    logf("prefs: {}; using the defaults", data.error());
    return defaults;
  }
  if (!data->has_value()) return defaults;
  Prefs p;
  if (auto r = jsonx::Unmarshal(**data, p); !r) {
    const std::string aside = path + ".corrupt";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      logf("prefs: {} is unreadable ({}) and couldn't be moved aside: {}; using the defaults", path, r.error(),
           std::strerror(errno));
    } else {
      logf("prefs: {} is unreadable ({}); moved it to {} and using the defaults", path, r.error(), aside);
    }
    return defaults;
  }
  return p;
}

errors::Expected<void> WritePrefs(const std::string& dir, const Prefs& prefs) {
  auto text = jsonx::MarshalIndent(prefs);
  if (!text) return std::unexpected(text.error());
  return files::WriteFileAtomic(join(dir, kPrefsFile), *text);
}

}  // namespace qm::daemon
