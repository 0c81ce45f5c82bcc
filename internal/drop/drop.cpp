#include "internal/drop/drop.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/drop/clipmsg.h"
#include "internal/files/fd.h"
#include "internal/httpc/client.h"
#include "internal/text/pathsegment.h"
#include "internal/text/text.h"

namespace qm::drop {

namespace {

using fd = files::Fd;

constexpr std::string_view kNeedName = "the file needs a name";
// How long a sender waits for the answer once the whole body is out.
constexpr auto kAnswerWait = std::chrono::seconds(120);

std::string sizeLimitText(std::uint64_t bytes) {
  constexpr std::uint64_t gib = 1ULL << 30, mib = 1ULL << 20;
  if (bytes >= gib && bytes % gib == 0) return fmt::format("{} GB", bytes / gib);
  return fmt::format("{} MB", bytes / mib);
}

// The piece a receiver copies at a time: what a drop costs in memory.
constexpr std::size_t kCopyBuffer = 256 << 10;

// The host part of "ip:port" or "[ip]:port".
std::string hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = addr.rfind(':');
  return std::string(addr.substr(0, colon));
}

errors::Error sysErr(std::string_view what) { return errors::Errorf("{}: {}", what, std::strerror(errno)); }

// Splits a name at its last ".": stem and extension (with the dot).
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Claims a final name for the temporary file in the folder: "name",
// "stem (2).ext" ... "stem (999).ext". Never replaces a file.
errors::Expected<std::string> place(int dir, const std::string& tmp, const std::string& name) {
  auto [stem, ext] = splitExt(name);
  for (int n = 1; n <= 999; ++n) {
    std::string cand = n == 1 ? name : fmt::format("{} ({}){}", stem, n, ext);
    if (::linkat(dir, tmp.c_str(), dir, cand.c_str(), 0) == 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return cand;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: claim the name, then move over it.
    int c = ::openat(dir, cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (c < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(sysErr("create " + cand));
    }
    ::close(c);
    if (::renameat(dir, tmp.c_str(), dir, cand.c_str()) != 0) {
      auto err = sysErr("rename");
      ::unlinkat(dir, cand.c_str(), 0);
      return std::unexpected(err);
    }
    return cand;
  }
  return errors::Fail("too many files with that name");
}

errors::Expected<void> writeAll(int f, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(f, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysErr("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

netio::Response plain(int status, std::string_view text) {
  netio::Response r(status);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

// The drop folder, opened confined: its parent is opened as a root, the
// folder made there when missing (mode 0700, given to the owner), and the
// folder itself opened without following a link. A private folder that
// exists already is made the owner's and 0700 too.
errors::Expected<int> openFolder(const std::string& path, const std::optional<Owner>& owner, bool private_) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
  std::string base(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") return errors::Fail("{} isn't a folder name", path);
  fd root(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(sysErr("open " + parent));
  bool made = ::mkdirat(root.get(), base.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return std::unexpected(sysErr("make " + path));
  fd dir(::openat(root.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(sysErr("open " + path));
  if (made || private_) {
    if (::fchmod(dir.get(), 0700) != 0) return std::unexpected(sysErr("chmod " + path));
    if (owner && ::fchown(dir.get(), owner->UID, owner->GID) != 0) return std::unexpected(sysErr("chown " + path));
  }
  return dir.release();
}

// Free bytes for an unprivileged writer where the folder is (or would be).
std::optional<std::uint64_t> freeBytes(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    auto slash = path.rfind('/');
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    if (::statvfs(parent.c_str(), &s) != 0) return std::nullopt;
  }
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

std::optional<std::uint64_t> freeBytesAt(int dir) {
  struct statvfs s {};
  if (::fstatvfs(dir, &s) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// The refusal of a file the disk has no room for, keeping the margin free.
std::optional<std::string> noRoom(std::optional<std::uint64_t> free, std::uint64_t size) {
  if (!free || *free >= size + kFreeMargin) return std::nullopt;
  std::uint64_t usable = *free > kFreeMargin ? *free - kFreeMargin : 0;
  return fmt::format("not enough free space for {} ({} free)", SizeText(size), SizeText(usable));
}

}  // namespace

std::string SizeText(std::uint64_t bytes) {
  const auto n = static_cast<double>(bytes);
  if (bytes >= (1ULL << 30)) return fmt::format("{:.1f} GB", n / (1ULL << 30));
  if (bytes >= (1ULL << 20)) return fmt::format("{:.1f} MB", n / (1ULL << 20));
  if (bytes >= 1024) return fmt::format("{:.0f} KB", n / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string CleanName(std::string_view name) {
  std::string s(name);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  // Invalid UTF-8 runs, control characters, the characters no file system
  // takes and the bidirectional controls become "_".
  std::string out;
  bool inBad = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, i, r);
    if (n == 0) {
      if (!inBad) out += '_';
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    bool bad = r < 0x20 || (r >= 0x7f && r <= 0x9f) || (r < 0x80 && std::strchr("<>:\"|?*", static_cast<char>(r))) ||
               r == 0x202d || r == 0x202e || r == 0x2066 || r == 0x2067 || r == 0x2068;
    if (bad) out += '_';
    else out.append(s, i, n);
    i += n;
  }
  std::string_view v = out;
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  v = text::TrimSpace(v);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  std::string res(v);
  if (res.size() > 200) {
    auto [stem, ext] = splitExt(res);
    std::string_view keep = ext.size() <= 20 ? ext : "";
    std::string_view rest = keep.empty() ? std::string_view(res) : stem;
    std::size_t cut = 200 - keep.size();
    // Never split a character.
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xc0) == 0x80) --cut;
    res = std::string(rest.substr(0, cut)) + std::string(keep);
  }
  auto [stem, ext] = splitExt(res);
  std::string up;
  for (char c : stem) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* reserved[] = {"CON", "PRN", "AUX", "NUL"};
  bool isReserved = std::any_of(std::begin(reserved), std::end(reserved), [&](const char* r) { return up == r; });
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') {
    isReserved = true;
  }
  if (isReserved) res = "_" + res;
  return res;
}

std::expected<DropRequest, Refusal> ParseDropRequest(const netio::Request& head, std::uint64_t maxBytes) {
  DropRequest d;
  auto raw = text::UnescapePathSegment(head.Get("X-Drop-Name"));
  if (raw) d.name = CleanName(*raw);
  if (d.name.empty()) return std::unexpected(Refusal{400, std::string(kNeedName)});
  auto cl = head.Get("Content-Length");
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), size);
  if (cl.empty() || ec == std::errc::invalid_argument || end != cl.data() + cl.size() ||
      !head.Get("Transfer-Encoding").empty()) {
    return std::unexpected(Refusal{411, "say how big the file is (Content-Length)"});
  }
  if (ec == std::errc::result_out_of_range || size > kMaxDropBytes) {
    return std::unexpected(Refusal{413, fmt::format("too big: files up to {} GB are taken", 64)});
  }
  if (size > maxBytes) {
    return std::unexpected(Refusal{413, fmt::format("too big: files up to {} are taken here", sizeLimitText(maxBytes))});
  }
  d.size = size;
  return d;
}

std::optional<Refusal> Receiver::check(const netio::Request& head, DropRequest& out, std::string& from) const {
  auto who = Allow(hostOf(head.remoteAddr));
  if (!who.ok) return Refusal{403, who.refusal};
  from = who.name;
  auto d = ParseDropRequest(head, std::min(maxBytes, kMaxDropBytes));
  if (!d) return d.error();
  out = *d;
  return std::nullopt;
}

std::optional<std::uint64_t> Receiver::free(const std::string& dir, int dirFd) const {
  if (FreeSpace) return FreeSpace(dir);
  return dirFd >= 0 ? freeBytesAt(dirFd) : freeBytes(dir);
}

netio::Admission Receiver::Admit(const netio::Request& head) const {
  netio::Admission a;
  DropRequest d;
  std::string from;
  if (auto refusal = check(head, d, from)) {
    a.refuse = plain(refusal->status, refusal->text);
    return a;
  }
  if (auto dir = Dir()) {
    if (auto full = noRoom(free(*dir, -1), d.size)) {
      a.refuse = plain(500, "can't save files here: " + *full);
      return a;
    }
  }
  // The body goes straight from the connection into the file.
  a.stream = true;
  a.bodyLimit = d.size;
  return a;
}

netio::Response Receiver::Handle(const netio::Request& req) const {
  DropRequest d;
  std::string from;
  if (auto refusal = check(req, d, from)) return plain(refusal->status, refusal->text);
  if (req.bodyTooLarge) return plain(413, "the file is bigger than it said");
  std::optional<Owner> owner;
  if (OwnerOf) owner = OwnerOf();
  auto dirPath = Dir();
  if (!dirPath) return plain(500, "can't save files here: " + dirPath.error().message());
  auto opened = openFolder(*dirPath, owner, PrivateFolder);
  if (!opened) return plain(500, "can't save files here: " + opened.error().message());
  fd dir(*opened);
  if (auto full = noRoom(free(*dirPath, dir.get()), d.size)) return plain(500, "can't save files here: " + *full);
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return plain(500, "can't save files here: no random source");
  std::string tmp = ".incoming-";
  for (auto b : rnd) tmp += fmt::format("{:02x}", b);
  tmp += ".part";
  fd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return plain(500, "can't save files here: " + sysErr("create").message());
  auto fail = [&](int status, const std::string& why) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return plain(status, "didn't save it: " + why);
  };
  // The blocks are claimed before the first byte, so that drops running at
  // once cannot each count on the same free space.
  if (d.size > 0 && ::fallocate(f.get(), 0, 0, static_cast<off_t>(d.size)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    if (errno == ENOSPC) return fail(500, fmt::format("not enough free space for {}", SizeText(d.size)));
    return fail(500, sysErr("allocate").message());
  }
  if (req.stream != nullptr) {
    std::vector<char> buf(kCopyBuffer);
    for (std::uint64_t left = d.size; left > 0;) {
      auto got = req.stream->Read(std::span(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left))));
      if (!got) {
        return fail(400, got.error().Is(netio::ErrBodyCutShort) ? "the file was cut short" : got.error().message());
      }
      if (*got == 0) return fail(400, "the file was cut short");
      if (auto w = writeAll(f.get(), std::string_view(buf.data(), *got)); !w) return fail(400, w.error().message());
      left -= *got;
    }
  } else {
    if (req.body.size() < d.size) return fail(400, "the file was cut short");
    if (auto w = writeAll(f.get(), std::string_view(req.body).substr(0, d.size)); !w) {
      return fail(400, w.error().message());
    }
  }
  // The mode and owner are ours to set, on the open file; the bytes reach
  // the disk before the file gets its name.
  if (::fchmod(f.get(), 0600) != 0) return fail(500, sysErr("chmod").message());
  if (owner && ::fchown(f.get(), owner->UID, owner->GID) != 0) return fail(500, sysErr("chown").message());
  if (::fsync(f.get()) != 0) return fail(500, sysErr("sync").message());
  if (::close(f.release()) != 0) return fail(400, sysErr("close").message());
  auto final = place(dir.get(), tmp, d.name);
  if (!final) return fail(500, final.error().message());
  ::fsync(dir.get());
  if (Saved) {
    std::string full = *dirPath;
    if (!full.ends_with('/')) full += '/';
    Saved(full + *final, from, static_cast<std::int64_t>(d.size));
  }
  return netio::Response(204);
}

std::string answerText(int status, std::string_view statusText, std::string_view body) {
  auto t = text::TrimSpace(body.substr(0, std::min<std::size_t>(body.size(), 512)));
  if (!t.empty()) return std::string(t);
  if (!statusText.empty()) return std::string(statusText);
  return std::to_string(status);
}

std::string DropURL(std::string_view host) {
  std::string h = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  return fmt::format("http://{}:{}{}", h, kPeerPort, kDropPath);
}

errors::Expected<void> SendVia(const task::Context& ctx, std::string_view host, const std::string& path,
                               std::string name, const Progress& progress) {
  return SendFileTo(ctx, DropURL(host), path, std::move(name), progress);
}

errors::Expected<void> SendReaderVia(const task::Context& ctx, std::string_view host, const std::string& name,
                                     const Reader& reader, std::int64_t size, const Progress& progress) {
  return SendReaderTo(ctx, DropURL(host), name, reader, size, progress);
}

errors::Expected<void> SendFileTo(const task::Context& ctx, const std::string& url, const std::string& path,
                                  std::string name, const Progress& progress) {
  fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(sysErr("open " + path));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(sysErr("stat " + path));
  if (S_ISDIR(st.st_mode)) return errors::Fail("{} is a folder: send the files in it, or zip it first", path);
  if (name.empty()) {
    auto slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  Reader read = [&f, &path](char* buf, std::size_t n) -> errors::Expected<std::size_t> {
    for (;;) {
      ssize_t got = ::read(f.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(sysErr("read " + path));
    }
  };
  return SendReaderTo(ctx, url, name, read, st.st_size, progress);
}

errors::Expected<void> SendReaderTo(const task::Context& ctx, const std::string& url, const std::string& name,
                                    const Reader& reader, std::int64_t size, const Progress& progress) {
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxDropBytes) {
    return errors::Fail("too big: files up to {} GB are sent", 64);
  }
  if (CleanName(name).empty()) return errors::Fail("{} can't be a file name", text::Quote(name));
  // No limit on the whole transfer: a large file on a slow path takes its
  // time; the caller's context ends it.
  auto client = httpc::Client::New({.connectTimeout = std::chrono::seconds(10), .forbidReuse = true});
  if (!client) return std::unexpected(client.error());
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"X-Drop-Name", text::EscapePathSegment(name)}, {"Content-Type", "application/octet-stream"}};
  // The body streams from the reader, counted as it goes: with a progress
  // callback, a report when more than 200 ms passed since the last one (so
  // at the first read) and at the end. A failed read ends the send with its
  // error.
  req.bodySize = static_cast<std::uint64_t>(size);
  struct counter {
    std::int64_t n = 0;
    std::optional<clock::MonoTime> last;
    std::optional<errors::Error> failed;
  };
  counter c;
  const clock::Clock& clk = ctx.Clock();
  // The answer must come within kAnswerWait of the body's last byte: the
  // timer starts when the reader has given the whole body.
  auto send = task::WithCancel(ctx);
  clock::Timer answerWait;
  auto wait = [&] { answerWait = clk.After(kAnswerWait, [cancel = send.cancel] { cancel(); }); };
  if (size == 0) wait();
  req.bodyReader = [&c, &clk, &reader, &progress, &wait, size](char* buf,
                                                              std::size_t max) -> errors::Expected<std::size_t> {
    auto got = reader(buf, max);
    if (!got) {
      c.failed = got.error();
      return got;
    }
    const bool first = c.n < size;
    c.n += static_cast<std::int64_t>(*got);
    if (first && c.n >= size) wait();
    if (!progress) return got;
    auto now = clk.MonoNow();
    if (!c.last || now - *c.last > std::chrono::milliseconds(200) || *got == 0 || c.n >= size) {
      progress(c.n, size);
      c.last = now;
    }
    return got;
  };
  req.bodyLimit = [](int) { return std::optional<std::size_t>(4096); };
  auto resp = (*client)->Do(send.ctx, req);
  answerWait.Stop();
  send.cancel();
  if (!resp) {
    if (ctx.Err()) return std::unexpected(*ctx.Err());
    if (c.failed) return std::unexpected(*c.failed);
    return errors::Fail("it didn't answer: is it on, connected, and running a version from 0.8.7?");
  }
  if (resp->status == 404) return errors::Fail("it doesn't take files yet: update it to 0.8.7 or later");
  if (resp->status < 300) return {};
  return errors::Fail("{}", answerText(resp->status, resp->StatusText(), resp->body));
}

}  // namespace qm::drop
