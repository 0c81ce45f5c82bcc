// Viewer input inside an accepted session and the session clipboard: which
// sessions may inject at all, the priority of the person at this machine
// over the viewer (anything they did within the last 0.25 s wins), what a
// viewer still holds when it leaves, game controllers, and the clipboard text
// in both directions (polled every second, at most 65536 bytes).
//
// The machine itself is reached through small interfaces (platform.h); the
// rules here are pure and run on the session context's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/remote/display.h"
#include "desktop/remote/input.h"
#include "desktop/remote/protocol.h"
#include "desktop/remote/session.h"
#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/task/mutex.h"

namespace qm::remote {

inline constexpr std::chrono::milliseconds kLocalQuiet{250};
inline constexpr std::chrono::milliseconds kTellEvery{250};
inline constexpr std::size_t kMaxHeldKeys = 32;
inline constexpr std::size_t kMaxClipBytes = 65536;
inline constexpr std::chrono::seconds kClipPollEvery{1};
inline constexpr std::string_view kPadsRefusal = "controllers work on Windows computers only";

// When the person at this machine last used its keyboard, pointer or wheel.
// The platform's local-input watcher calls Touch from its own thread; any
// task reads Since without a lock.
class LocalActivity {
 public:
  // Since() before any local input: long enough to never count as active.
  static constexpr std::chrono::nanoseconds kNever = std::chrono::seconds(1'000'000'000);

  explicit LocalActivity(const clock::Clock& clk) : clk_(clk) {}
  void Touch() { last_.store(clk_.MonoNow().time_since_epoch().count()); }
  std::chrono::nanoseconds Since() const;
  // The local user counts as active within 0.25 s of their last input.
  bool ActiveNow() const { return Since() < kLocalQuiet; }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  const clock::Clock& clk_;
  std::atomic<int64_t> last_{kNone};  // MonoNow ticks
};

// The priority rules for one input message. Sets `yielded` when the local
// user is active now; a yielded session still lets releases through (an "up"
// then acts at the current pointer position: ev.stay), and after 0.25 s of
// local quiet a press, scroll, "focus" or controller state takes control
// back. False: drop the message.
bool MayInput(std::atomic<bool>& yielded, InputEvent& ev, bool localActive);

// The game-controller back end of a session.
class Pads {
 public:
  virtual ~Pads() = default;
  virtual void Close() = 0;
  virtual void Unplug(int index) = 0;
  virtual errors::Expected<void> Update(int index, std::span<const int32_t> state) = 0;
};
// The back end of a machine without controller support: every update fails
// with kPadsRefusal.
std::unique_ptr<Pads> NoPads();

// Host -> viewer texts of this layer.
std::string ClipMessage(std::string_view text);
std::string PadsMessage(std::string_view why);

// Where admitted input goes. inject performs one viewer message (the
// rectangle of its stream, none for the main display); focus raises a window.
struct InputSink {
  std::function<void(const std::optional<Rect>&, const InputEvent&)> inject;
  std::function<void(uint64_t window)> focus;
  std::function<std::unique_ptr<Pads>()> makePads;  // NoPads when empty
};

// The input path of one session's reader (the only task that calls it).
class SessionInput {
 public:
  struct Options {
    bool self = false;        // the viewer is this machine: nothing is injected
    std::string viewerOS;     // decides the keyboard adaptation
    // The viewer's Control as Command and its lone Meta tap as Command-Space
    // are for a macOS host; elsewhere Control stays Control.
    bool macHost = false;
    const LiveLimits* limits = nullptr;
    std::atomic<bool>* yielded = nullptr;
    const LocalActivity* local = nullptr;
    InputSink sink;
    std::function<bool(std::string)> queueText;  // waits for a slot of the viewer queue
    logger::Logf logf;
  };
  explicit SessionInput(Options o) : o_(std::move(o)) {}
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  // One input message ("pad", "focus", "key", "move", "down", "up", "wheel",
  // "rel"); rect is the capture rectangle of its stream.
  void Handle(InputEvent ev, const std::optional<Rect>& rect);
  // The reader ended: releases every key and button the viewer still holds
  // and closes the controllers.
  void Release();

  // Keys (as injected) and buttons the viewer holds now.
  const std::vector<std::string>& HeldKeys() const { return heldKeys_; }
  const std::vector<int>& HeldButtons() const { return heldButtons_; }

 private:
  void pad(const InputEvent& ev);

  Options o_;
  MetaTap start_;
  std::vector<std::string> heldKeys_;  // at most 32
  std::vector<int> heldButtons_;
  std::unique_ptr<Pads> pads_;
  bool padsRefused_ = false;
};

// Every 250 ms until the session ends: yields when the local user is active
// and queues {"t":"local","active":...} whenever `yielded` differs from what
// the viewer was last told (false at the start).
void TellLocalUse(Outbox& out, std::atomic<bool>& yielded, const LocalActivity& local);

// The system clipboard's text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual errors::Expected<std::string> Text() = 0;
  virtual errors::Expected<void> SetText(const std::string& text) = 0;
};

// A system clipboard reached through a toolkit that does not tell whether a
// new text took: the text is read back after setting it, and a set that did
// not take fails.
class CheckedClipboard final : public Clipboard {
 public:
  CheckedClipboard(std::function<std::string()> get, std::function<void(const std::string&)> set)
      : get_(std::move(get)), set_(std::move(set)) {}
  errors::Expected<std::string> Text() override { return get_(); }
  errors::Expected<void> SetText(const std::string& text) override;

 private:
  std::function<std::string()> get_;
  std::function<void(const std::string&)> set_;
};

// The clipboard exchange of one session.
class SessionClipboard {
 public:
  SessionClipboard(Clipboard& sys, const LiveLimits& limits, logger::Logf logf)
      : sys_(sys), limits_(limits), logf_(std::move(logf)) {}

  // The viewer's "clip" (honoured in view-only sessions too): empty text, text
  // over 65536 bytes and any text while the clipboard is off are ignored.
  void FromViewer(std::string text) QM_EXCLUDES(mu_);
  // Sends this machine's clipboard text to the viewer whenever it changes
  // (polled every second) until the session ends; the viewer's own text, empty
  // text and text over 65536 bytes are not sent.
  void Watch(Outbox& out) QM_EXCLUDES(mu_);

 private:
  Clipboard& sys_;
  const LiveLimits& limits_;
  logger::Logf logf_;
  task::Mutex mu_;
  std::string clipIn_ QM_GUARDED_BY(mu_);  // the viewer's last text
};

}  // namespace qm::remote
