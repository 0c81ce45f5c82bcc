#include "internal/daemon/owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

namespace qm::daemon {

std::optional<LocalUser> LookupUser(uid_t uid) {
  if (uid == 0) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  struct stat st {};
  if (::stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return LocalUser{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
}

std::optional<uid_t> ActiveSeatUser(const std::string& seatFile) {
  std::ifstream in(seatFile);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view key = "ACTIVE_UID=";
    if (!line.starts_with(key)) continue;
    uid_t uid = 0;
    const char* begin = line.data() + key.size();
    const char* end = line.data() + line.size();
    auto [at, ec] = std::from_chars(begin, end, uid);
    if (ec != std::errc() || at != end || at == begin || uid == 0) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace qm::daemon
