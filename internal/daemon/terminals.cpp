#include "internal/daemon/terminals.h"

#include <atomic>

#include "internal/client/calls.h"
#include "internal/jsonx/jsonx.h"

namespace qm::daemon {

namespace {

using namespace std::chrono_literals;
using terminal::FrameType;

constexpr std::string_view kPrefix = "terminal:";
constexpr auto kSeenFor = 1h;
constexpr auto kDialLimit = 30s;
constexpr auto kFirstFrame = 60s;
constexpr auto kLaterFrames = 90s;
constexpr auto kKeepalive = 25s;
constexpr auto kLastOutput = 2s;
constexpr auto kCloseAfterExit = 5s;
constexpr std::size_t kOutputPiece = 16384;

void sendExit(terminal::Conn& c, int code, const std::string& why) {
  auto body = jsonx::Marshal(terminal::Exit{code, why});
  if (body) (void)c.Write(FrameType::Exit, terminal::Bytes(*body));
}

}  // namespace

int TerminalCols(int cols) { return cols >= 2 && cols <= 500 ? cols : 80; }
int TerminalRows(int rows) { return rows >= 2 && rows <= 300 ? rows : 24; }

Terminals::Terminals(TerminalConfig cfg, const task::Context& parent) : cfg_(std::move(cfg)), parent_(parent), tasks_(parent) {
  if (!cfg_.dial) {
    cfg_.dial = [dir = cfg_.stateDir](const task::Context& ctx, const std::string& id) {
      return client::DialTerminal(ctx, dir, id);
    };
  }
  if (!cfg_.start) {
    cfg_.start = [clk = &parent.Clock()](const std::string& account, int cols, int rows) {
      return pty::Start(account, cols, rows, {.clk = clk});
    };
  }
}

Terminals::~Terminals() { Stop(); }

void Terminals::Stop() {
  CloseAll();
  tasks_.Stop();
}

void Terminals::Hook(Hooks& hooks) {
  hooks.onStatus.push_back([this](const client::StatusRef& s) { Take(s->features); });
  hooks.onTerminalOff.push_back([this] { CloseAll(); });
}

void Terminals::Take(const std::vector<std::string>& features) {
  std::vector<std::string> ids;
  for (const auto& f : features) {
    if (f.starts_with(kPrefix) && f.size() > kPrefix.size()) ids.push_back(f.substr(kPrefix.size()));
  }
  std::vector<std::string> fresh;
  {
    task::MutexLock lock(mu_);
    const auto now = parent_.MonoNow();
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > kSeenFor; });
    for (auto& id : ids) {
      if (seen_.emplace(id, now).second) fresh.push_back(std::move(id));
    }
  }
  for (auto& id : fresh) {
    tasks_.Go([this, id](const task::Context& ctx) { run(ctx, id); });
  }
}

void Terminals::CloseAll() {
  task::MutexLock lock(mu_);
  for (const auto& [id, close] : open_) tasks_.Go([close](const task::Context&) { close(); });
}

std::size_t Terminals::Open() {
  task::MutexLock lock(mu_);
  return open_.size();
}

void Terminals::run(const task::Context& ctx, const std::string& id) {
  if (!cfg_.on()) {
    cfg_.logf("terminal session {}: refused, terminal sessions are off on this machine", id);
    return;
  }
  std::shared_ptr<terminal::Conn> conn;
  {
    auto dctx = task::WithTimeout(ctx, kDialLimit);
    auto c = cfg_.dial(dctx.ctx, id);
    dctx.cancel();
    if (!c) {
      cfg_.logf("terminal session {}: {}", id, c.error());
      if (c.error().As<terminal::RefusedError>() == nullptr) {
        task::MutexLock lock(mu_);
        seen_.erase(id);
      }
      return;
    }
    conn = std::move(*c);
  }
  // The service stopping ends a read in progress, and so the session.
  auto stopping = ctx.OnDone([conn] { conn->Close(); });
  auto first = conn->Read(kFirstFrame);
  terminal::Start start;
  if (!first || first->type != static_cast<std::uint8_t>(FrameType::Start) ||
      !jsonx::Unmarshal(std::string_view(reinterpret_cast<const char*>(first->payload.data()), first->payload.size()),
                        start)) {
    conn->Close();
    return;
  }
  if (!cfg_.on()) {
    sendExit(*conn, -1, "terminal sessions were turned off on the machine");
    conn->Close();
    return;
  }
  if (!terminal::ValidAccountName(start.user)) {
    sendExit(*conn, -1, "that isn't an account name");
    conn->Close();
    return;
  }
  auto started = cfg_.start(start.user, TerminalCols(start.cols), TerminalRows(start.rows));
  if (!started) {
    cfg_.logf("terminal session {}: start the shell: {}", id, started.error());
    sendExit(*conn, -1, "the shell couldn't start: " + started.error().message());
    conn->Close();
    return;
  }
  std::shared_ptr<pty::Session> shell = std::move(*started);
  cfg_.logf("terminal session {}: opened as {}", id, start.user);

  // The session's own context ends when it closes, and with that its tasks.
  auto session = task::WithCancel(ctx);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> closeFn = [shell, conn, closed, cancel = session.cancel] {
    if (closed->exchange(true)) return;
    cancel();
    (void)shell->Close();
    conn->Close();
  };
  {
    task::MutexLock lock(mu_);
    open_[id] = closeFn;
  }

  // Output pump: the terminal's output as data frames; outputDone ends
  // with it.
  auto outputDone = task::WithCancel(task::WithClock(task::Context(), ctx.Clock()));
  tasks_.Go([shell, conn, done = outputDone.cancel](const task::Context&) {
    std::vector<std::uint8_t> buf(kOutputPiece);
    for (;;) {
      auto n = shell->Read(buf);
      if (!n || !conn->WriteData(std::span(buf).first(*n))) break;
    }
    done();
  });
  // Exit watcher: the exit frame once the shell has ended and its output
  // is out (at most 2 s later), then the close 5 s after.
  tasks_.Go([shell, conn, closeFn, sctx = session.ctx, outDone = outputDone.ctx](const task::Context&) {
    int code = shell->Wait();
    auto grace = task::WithTimeout(outDone, kLastOutput);
    grace.ctx.Wait();
    grace.cancel();
    sendExit(*conn, code, "");
    sctx.Sleep(kCloseAfterExit);
    closeFn();
  });
  // Keepalive.
  tasks_.Go([conn, sctx = session.ctx](const task::Context&) {
    while (sctx.Sleep(kKeepalive)) {
      if (!conn->Write(FrameType::Keepalive, {})) return;
    }
  });

  for (;;) {
    auto f = conn->Read(kLaterFrames);
    if (!f) break;
    if (f->type == static_cast<std::uint8_t>(FrameType::Data)) {
      if (!shell->Write(f->payload)) break;
    } else if (f->type == static_cast<std::uint8_t>(FrameType::Resize)) {
      std::uint16_t cols = 0, rows = 0;
      if (terminal::ParseResize(f->payload, cols, rows)) (void)shell->Resize(TerminalCols(cols), TerminalRows(rows));
    }
  }
  closeFn();
  {
    task::MutexLock lock(mu_);
    open_.erase(id);
  }
  cfg_.logf("terminal session {}: closed", id);
}

}  // namespace qm::daemon
