#include "internal/files/files.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/task/mutex.h"

namespace qm::files {
namespace {

std::unexpected<errors::Error> pathError(std::string_view op, const std::string& path, int err) {
  return errors::FailErrno(err, fmt::format("{} {}", op, path));
}

// Closes a descriptor when it goes out of scope.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writers of one target take turns. Targets share a fixed set of locks by
// the hash of their path, which costs nothing to keep and never grows.
task::Mutex& lockFor(const std::string& path) {
  static std::array<task::Mutex, 64> locks;
  std::string key = std::filesystem::path(path).lexically_normal().string();
  return locks[std::hash<std::string>{}(key) % locks.size()];
}

errors::Expected<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the temporary exclusively, so that nothing already there (a file
// someone else made, a hard link to another file) is ever written through.
// A plain file left there by a writer that died is removed first; a link
// or anything else is refused.
errors::Expected<int> createTemporary(const std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return pathError("open", tmp, errno);
  struct stat st{};
  if (::lstat(tmp.c_str(), &st) != 0) return pathError("open", tmp, errno);
  if (S_ISLNK(st.st_mode)) return pathError("open", tmp, ELOOP);
  if (!S_ISREG(st.st_mode)) return pathError("open", tmp, EEXIST);
  // Removing a name never touches the file behind it, even one linked
  // elsewhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return pathError("remove", tmp, errno);
  fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  return fd;
}

}  // namespace

errors::Expected<void> CheckOwnedDir(const std::string& dir, mode_t refused) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errors::Fail("{} is not a directory", dir);
  if (st.st_uid != ::geteuid()) return errors::Fail("{} belongs to user {}, not {}", dir, st.st_uid, ::geteuid());
  if ((st.st_mode & refused & S_IWOTH) != 0) return errors::Fail("{} is writable by other users", dir);
  if ((st.st_mode & refused & S_IWGRP) != 0) return errors::Fail("{} is writable by its group", dir);
  return {};
}

errors::Expected<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return pathError("open", path, errno);
  }
  fdCloser closer{fd};
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

errors::Expected<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, err);
  }
  return {};
}

// Writes data to the temporary open at fd, flushes and closes it (always),
// and renames it over path.
static errors::Expected<void> finishTemporary(int fd, std::string_view data, const std::string& tmp, const std::string& path) {
  {
    fdCloser closer{fd};
    if (auto r = writeAll(fd, data, tmp); !r) return r;
    if (::fsync(fd) != 0) return pathError("sync", tmp, errno);
    closer.fd = -1;
    if (::close(fd) != 0) return pathError("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return errors::FailErrno(errno, fmt::format("rename {} {}", tmp, path));
  }
  return {};
}

errors::Expected<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = parentOf(path);
  if (auto r = MkdirAll(dir, 0700); !r) return r;

  task::MutexLock turn(lockFor(path));
  const std::string tmp = path + ".tmp";
  auto created = createTemporary(tmp);
  if (!created) return std::unexpected(created.error());
  const int fd = *created;
  {
    fdCloser closer{fd};
    // The umask may have narrowed the mode further than 0600; never wider.
    if (::fchmod(fd, 0600) != 0) return pathError("chmod", tmp, errno);
    closer.fd = -1;
  }
  if (auto r = finishTemporary(fd, data, tmp, path); !r) return r;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return pathError("open", dir, errno);
  fdCloser dcloser{dfd};
  if (::fsync(dfd) != 0) return pathError("sync", dir, errno);
  return {};
}

errors::Expected<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old{};
  bool existed = false;
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISLNK(old.st_mode)) return errors::Fail("{} is a symbolic link", path);
    if (!S_ISREG(old.st_mode)) return errors::Fail("{} is not a regular file", path);
    existed = true;
  } else if (errno != ENOENT) {
    return pathError("stat", path, errno);
  }
  const std::string dir = parentOf(path);
  std::string tmp = dir + "/." + path.substr(path.find_last_of('/') + 1) + ".XXXXXX";
  if (path.find('/') == std::string::npos) tmp = "." + path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return pathError("create", path, errno);
  bool done = false;
  struct Cleanup {
    const std::string& tmp;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, done};
  {
    fdCloser closer{fd};
    if (::fchmod(fd, mode) != 0) return pathError("chmod", tmp, errno);
    // Only a privileged caller can give the file back to its owner; others
    // write files that are theirs anyway.
    if (existed && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return pathError("chown", tmp, errno);
    }
    closer.fd = -1;
  }
  if (auto r = finishTemporary(fd, data, tmp, path); !r) return r;
  done = true;
  return {};
}

}  // namespace qm::files
