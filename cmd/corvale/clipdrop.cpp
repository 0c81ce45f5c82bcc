// The clipboard and drop commands: copies and files between one person's
// own machines, found in the service's status document.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "cmd/corvale/clipdrop.h"
#include "cmd/corvale/signals.h"
#include "internal/clipfilter/clipfilter.h"
#include "internal/drop/clipmsg.h"
#include "internal/drop/drop.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/task/mutex.h"
#include "internal/task/pool.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

using namespace std::chrono_literals;

std::string prog() { return std::string(version::kProgramName); }

// A usage error: the usage goes to the error stream, the exit status is 2.
errors::Expected<void> usageError(Env& env, const std::string& usage) {
  env.err << usage;
  return std::unexpected(errors::Error::WithPayload("usage", cli::FlagError{}));
}

bool isTerminalFd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}
bool stdinTerminal(Env& env) { return env.in == nullptr && isTerminalFd(0); }
bool stdoutTerminal(Env& env) { return &env.out == &std::cout && isTerminalFd(1); }
bool stderrTerminal(Env& env) { return &env.err == &std::cerr && isTerminalFd(2); }

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool hasFeature(const Snapshot& s, std::string_view f) {
  return std::find(s.features.begin(), s.features.end(), f) != s.features.end();
}

std::string hostPort(const std::string& ip) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]", ip) : ip;
}

// The requests of one clipboard send that run at once; more wait for one of
// them to end.
constexpr std::size_t kMaxSendsAtOnce = 16;

}  // namespace

// The command's view of the node.
struct clipSharer {
  const daemon::LocalClient& api;
  task::Mutex mu;
  Snapshot snap QM_GUARDED_BY(mu);

  errors::Expected<void> refresh() {
    auto s = api.Status();
    if (!s) return std::unexpected(s.error());
    if (!s->self || s->self->user.empty()) {
      return errors::Fail("this machine has no owner to share a clipboard with (tagged, or not signed in)");
    }
    task::MutexLock l(mu);
    snap = std::move(*s);
    return {};
  }
  bool on() {
    task::MutexLock l(mu);
    return snap.backendState == "Running" && snap.self && !snap.self->user.empty() &&
           !hasFeature(snap, "shared-clipboard-off");
  }
  clipfilter::Rules rules() {
    task::MutexLock l(mu);
    return clipfilter::FromFeatures(snap.features);
  }
  std::vector<PeerView> mine() {
    task::MutexLock l(mu);
    std::vector<PeerView> out;
    for (const auto& p : snap.peers) {
      if (p.online && !p.user.empty() && p.user == snap.self->user && p.ipv4 != snap.self->ipv4) out.push_back(p);
    }
    if (hasFeature(snap, "clip-rules")) {
      std::erase_if(out, [&](const PeerView& p) QM_REQUIRES(mu) { return !hasFeature(snap, "clip-to:" + p.ipv4); });
    }
    return out;
  }

  struct sent {
    std::string name;
    std::string err;
  };
  std::vector<sent> sendTo(const std::string& text, const jsonx::Bytes& image, std::int64_t at,
                           std::chrono::milliseconds limit) {
    drop::ClipMsg m{.text = text, .image = image, .at = at, .sent = nowMillis()};
    auto body = drop::EncodeClipMsg(m).value_or("");
    std::vector<sent> out;
    task::Mutex outMu;
    const std::vector<PeerView> peers = mine();
    // One request per computer at once, up to a cap.
    task::Pool pool({.maxThreads = std::clamp<std::size_t>(peers.size(), 1, kMaxSendsAtOnce)});
    task::Pool::Tasks sends;
    for (const auto& p : peers) {
      pool.Go(sends, [&, p] {
        std::string err;
        auto client = httpc::Client::New({.timeout = limit, .forbidReuse = true});
        errors::Expected<httpc::Response> r = std::unexpected(errors::Errorf("no client"));
        if (client) {
          r = (*client)->Do(task::Context(), {.method = "POST",
                                              .url = fmt::format("http://{}:{}{}", hostPort(p.ipv4), drop::kPeerPort,
                                                                 drop::kClipPath),
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = body,
                                              .bodyLimit = [](int) { return std::optional<std::size_t>(512); }});
        }
        if (!r) err = "it didn't answer (is the Quillmere app running there?)";
        else if (r->status >= 300) err = drop::answerText(r->status, r->StatusText(), r->body);
        task::MutexLock l(outMu);
        out.push_back({p.name, err});
      });
    }
    sends.Wait();
    return out;
  }
};

namespace {

constexpr std::string_view kCopyUsage =
    "usage: echo hello | {0} clipboard copy\n\nSends what's piped in (text, or a PNG image) to your other computers' "
    "clipboards.\nOne line break at the end is dropped, so pasting it doesn't run it.\n";

errors::Expected<void> clipCopy(Env& env, const std::vector<std::string>& args) {
  const std::string usage = fmt::format(fmt::runtime(kCopyUsage), prog());
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    env.err << usage;
    return std::unexpected(cli::ErrHelp);
  }
  if (!args.empty()) return usageError(env, usage);
  if (stdinTerminal(env)) {
    return errors::Fail("pipe something in: `echo hello | {0} clipboard copy`, or `{0} clipboard copy < file.txt`",
                        prog());
  }
  std::istream& in = env.in != nullptr ? *env.in : std::cin;
  std::string data(clipfilter::kMaxImageBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return errors::Fail("read standard input");
  data.resize(static_cast<std::size_t>(in.gcount()));

  clipSharer sh{env.api};
  if (auto r = sh.refresh(); !r) return r;
  if (!sh.on()) {
    return errors::Fail("the shared clipboard is off: this machine isn't connected, or your workspace turned it off "
                        "(Settings \u2192 Shared clipboard)");
  }
  auto rules = sh.rules();
  const auto at = nowMillis();
  std::string text;
  jsonx::Bytes image;
  std::function<void()> report;
  if (data.starts_with("\x89PNG\r\n\x1a\n")) {
    if (auto ok = rules.AllowsImage(data.size()); !ok.ok) {
      return errors::Fail("not sent: {}", clipfilter::SkipMessage(ok.reason, clipfilter::kImage, "computer", rules));
    }
    image.assign(data.begin(), data.end());
    if (!rules.HistoryOff && image.size() <= (2u << 20)) report = [&] { (void)env.api.ReportClipImage(image); };
  } else {
    text = std::move(data);
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    if (text::TrimSpace(text).empty()) return errors::Fail("nothing to copy: what was piped in is empty");
    if (text.size() > clipfilter::kMaxTextBytes) return errors::Fail("too long: text up to {} KB is shared", 64);
    if (auto ok = rules.Allows(text); !ok.ok) {
      return errors::Fail("not sent: {}",
                          clipfilter::SkipMessage(ok.reason, clipfilter::KindOf(text), "computer", rules));
    }
    if (!rules.HistoryOff) report = [&] { (void)env.api.ReportClip(text); };
  }
  auto outcomes = sh.sendTo(text, image, at, image.empty() ? 5s : 30s);
  std::vector<std::string> took;
  for (const auto& o : outcomes) {
    if (!o.err.empty()) env.err << "Not sent to " << text::Escape(o.name) << ": " << text::Escape(o.err) << "\n";
    else took.push_back(o.name);
  }
  errors::Expected<void> result;
  if (!took.empty()) {
    std::string names;
    for (const auto& n : took) names += (names.empty() ? "" : ", ") + text::Escape(n);
    env.err << "Copied to " << names << ".\n";
  } else if (!outcomes.empty()) {
    result = errors::Fail("no computer took it");
  } else {
    result = errors::Fail(
        "none of your other computers is online to take it (copies only go between your own computers)");
  }
  if (report) report();
  return result;
}

struct inboxCopy {
  std::uint64_t seq = 0;
  std::string text;
  jsonx::Bytes image;
  std::string from;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("seq", &inboxCopy::seq), Field("text", &inboxCopy::text),
                           Field("image", &inboxCopy::image), Field("from", &inboxCopy::from));
  }
};

errors::Expected<std::optional<inboxCopy>> readInbox(Env& env, std::uint64_t after, std::chrono::seconds wait) {
  auto raw = env.api.ClipInbox(after, wait);
  if (!raw) return std::unexpected(raw.error());
  if (raw->empty() || raw->text == "null") return std::nullopt;
  inboxCopy c;
  if (auto r = jsonx::Unmarshal(raw->text, c); !r) return std::unexpected(r.error());
  return c;
}

errors::Expected<void> clipPaste(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "clipboard paste");
  bool* wait = f.fs.Bool("wait", false, "wait for the next copy instead of printing the latest");
  f.fs.SetUsage([&] {
    env.err << fmt::format(
        "usage: {0} clipboard paste [--wait]\n\nPrints the latest copy from your other computers (kept for an "
        "hour).\n  {0} clipboard paste > config.yml   saves it to a file\n\n",
        prog());
    f.fs.PrintDefaults();
  });
  if (auto r = f.fs.Parse(args); !r) return r;
  if (!f.fs.Args().empty()) {
    f.fs.Usage();
    return std::unexpected(errors::Error::WithPayload("usage", cli::FlagError{}));
  }
  auto got = readInbox(env, 0, 0s);
  if (!got) return std::unexpected(got.error());
  if (*wait) {
    std::uint64_t after = *got ? (*got)->seq : 0;
    if (stderrTerminal(env)) env.err << "Waiting for a copy from your other computers. Ctrl+C stops.\n";
    got = std::optional<inboxCopy>();
    while (!*got) {
      got = readInbox(env, after, 45s);
      if (!got) return std::unexpected(got.error());
    }
  }
  if (!*got) {
    return errors::Fail("nothing copied in the last hour: copy something on another of your computers, then run this "
                        "again (or `{} clipboard paste --wait`)",
                        prog());
  }
  const auto& c = **got;
  const bool term = stdoutTerminal(env);
  if (!c.image.empty()) {
    if (term) {
      return errors::Fail("the latest copy (from {}) is an image: save it with `{} clipboard paste > image.png`",
                          c.from, prog());
    }
    env.out.write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    return {};
  }
  if (!term) {
    env.out << c.text;
    return {};
  }
  std::string shown;
  for (std::size_t i = 0; i < c.text.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(c.text, i, r);
    if (n == 0) {
      shown += '?';
      ++i;
      continue;
    }
    bool ok = r == '\n' || r == '\t' || (r >= 32 && r != 127 && !(r >= 128 && r <= 159));
    shown += ok ? c.text.substr(i, n) : "?";
    i += n;
  }
  if (!shown.ends_with('\n')) shown += '\n';
  env.out << shown;
  return {};
}

}  // namespace

errors::Expected<void> clipboardCmd(Env& env, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "copy") return clipCopy(env, {args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "paste") return clipPaste(env, {args.begin() + 1, args.end()});
  Flags f(env, "clipboard");
  bool* install = f.fs.Bool("install", false,
                            "start it with every desktop session (adds an autostart entry), then run");
  bool* sendOnly = f.fs.Bool("send-only", false,
                             "send what's copied here to your other computers, but don't paste theirs here");
  bool* pasteOnly = f.fs.Bool("paste-only", false,
                              "paste what's copied on your other computers here, but keep copies made here");
  if (auto r = f.fs.Parse(args); !r) return r;
  (void)install;
  if (*sendOnly && *pasteOnly) return errors::Fail("choose --send-only or --paste-only, not both");
#ifdef __APPLE__
  return errors::Fail("this is for Linux; on Windows and macOS the Quillmere app shares the clipboard");
#else
  // The desktop app shares a session's clipboard here; a shell uses the two
  // subcommands.
  return errors::Fail(
      "the Quillmere app shares the clipboard of a desktop session; from a shell, `{0} clipboard copy` sends what's "
      "piped in and `{0} clipboard paste` prints the latest copy",
      prog());
#endif
}

std::string sizeText(std::int64_t n) { return drop::SizeText(n < 0 ? 0 : static_cast<std::uint64_t>(n)); }

std::string elapsedText(std::chrono::nanoseconds took) {
  // Rounded to the nearest tenth, halves up.
  auto tenths = (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 50) / 100 * 100;
  return text::FormatDuration(std::chrono::milliseconds(tenths));
}

errors::Expected<PeerView> findPeer(const std::string& asked, const Snapshot& s) {
  std::string want(text::TrimSpace(asked));
  if (want.ends_with('.')) want.pop_back();
  auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  want = lower(want);
  if (!s.self || s.self->user.empty()) {
    return errors::Fail("this machine has no owner: files and wakes go between one person's own devices");
  }
  std::vector<std::string> names;
  for (const auto& p : s.peers) {
    if (p.user.empty() || p.user != s.self->user) continue;
    names.push_back(p.name);
    std::string fqdn = p.fqdn;
    if (fqdn.ends_with('.')) fqdn.pop_back();
    if (lower(p.name) == want || p.ipv4 == want || lower(fqdn) == want) return p;
  }
  if (names.empty()) return errors::Fail("you have no other devices in this workspace yet");
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return errors::Fail("you have no device called {}; yours are: {}", text::Quote(asked), joined);
}

errors::Expected<void> dropCmd(Env& env, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] == "-h" || args[0] == "--help") {
    return std::unexpected(ownText(fmt::format(
        "usage: {} drop <file>... <device>\n\nSends files to another of your devices, straight over the tunnel. They "
        "land in Downloads on\nWindows and macOS, in ~/{} on Linux, and in the app on phones",
        prog(), "Quillmere Drops")));
  }
  auto s = env.api.Status();
  if (!s) return std::unexpected(s.error());
  if (s->backendState != "Running") return errors::Fail("not connected: run `{} up` first", prog());
  if (hasFeature(*s, "file-drops-off")) {
    return errors::Fail("file drops are off in your workspace (Settings \u2192 Devices in the dashboard)");
  }
  auto dev = findPeer(args.back(), *s);
  if (!dev) return std::unexpected(dev.error());
  if (!dev->online) {
    return errors::Fail("{0} is offline. Wake it with `{1} wake {0}`, or try again when it's on", dev->name, prog());
  }
  std::vector<std::string> files(args.begin(), args.end() - 1);
  std::vector<std::int64_t> sizes;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return errors::Fail("stat {}: {}", f, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return errors::Fail("{} is a folder: send the files in it, or zip it first", f);
    sizes.push_back(st.st_size);
  }
  SignalContext sig;
  const bool term = stderrTerminal(env);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& path = files[i];
    auto start = env.clk->MonoNow();
    drop::Progress progress;
    if (term) {
      progress = [&](std::int64_t sent, std::int64_t total) {
        if (total > 0) env.err << fmt::format("\r{}: {}% of {}", path, sent * 100 / total, sizeText(total));
      };
    }
    auto r = drop::SendVia(sig.ctx(), dev->ipv4, path, "", progress);
    if (term) env.err << "\r\033[K";
    if (!r) return errors::Fail(errors::Wrapf(r.error(), "{} to {}: {}", path, dev->name, r.error()));
    auto took = env.clk->MonoNow() - start;
    env.err << fmt::format("Sent {} to {} ({} in {}).\n", path, dev->name, sizeText(sizes[i]), elapsedText(took));
  }
  return {};
}

}  // namespace qm::corvale
