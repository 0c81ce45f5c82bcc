// The waiting parts of a session: the queue to the viewer and its single
// writer with the keep-alive pings, the request registry that keeps one
// request or session per host, the user's decision with its time limit, and
// the periodic session report that applies the network's limits.
//
// A session's `done` is the cancellation of its context; every wait here
// reads the clock of that context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/remote/protocol.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"
#include "internal/task/queue.h"

namespace qm::remote {

inline constexpr std::size_t kOutSlots = 24;
inline constexpr std::chrono::seconds kPingEvery{15};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kDirectWriteTimeout{5};
inline constexpr std::chrono::seconds kDecisionTime{60};
inline constexpr std::chrono::seconds kCloseSlotWait{2};
inline constexpr std::chrono::seconds kReportEvery{5};

// One queued write to the viewer.
struct WsMsg {
  enum Kind : uint8_t { Text = 1, Binary = 2, Ping = 9 } kind = Text;
  std::string data;
  bool last = false;  // the send loop stops after writing it
};

// The viewer queue: 24 slots, drained only by the send loop. Media never
// waits for a slot; everything else waits for one or for the session's end.
class Outbox {
 public:
  explicit Outbox(task::Context session) : ctx_(std::move(session)), q_(kOutSlots) {}
  // Media: false when the queue is full (the frame is dropped).
  bool Offer(WsMsg m) { return q_.TryPush(std::move(m)); }
  // Control and text: false when the session ended first.
  bool Put(WsMsg m) { return q_.Push(ctx_, std::move(m)); }
  bool PutText(std::string text) { return Put({WsMsg::Text, std::move(text)}); }
  // Queues "closed" marked last; when no slot frees within 2 s and the session
  // has not ended meanwhile, calls end.
  void EndWith(const CloseReason& r, const std::function<void()>& end);

  task::Queue<WsMsg>& queue() { return q_; }
  const task::Context& context() const { return ctx_; }

 private:
  task::Context ctx_;
  task::Queue<WsMsg> q_;
};

// Writes one frame with the given time limit.
using FrameWriter = std::function<errors::Expected<void>(const WsMsg&, std::chrono::seconds timeout)>;

// The single writer of an accepted session's websocket: queued messages and a
// ping control frame every 15 s, until the session ends, a write fails or a
// message marked last was written. The caller then finishes the session.
void SendLoop(Outbox& out, const FrameWriter& write);

// Who holds the host: at most one pending request or one accepted session.
class Admission {
 public:
  using Decision = std::shared_ptr<task::Queue<bool>>;
  // Registers a request; nullopt when the host is busy.
  std::optional<Decision> Register(const std::string& id) QM_EXCLUDES(mu_);
  // Hands the user's answer to a waiting request; later answers and unknown
  // ids do nothing.
  void Decide(const std::string& id, bool accept) QM_EXCLUDES(mu_);
  // How a request's wait ended.
  enum class Outcome {
    kAccepted,    // the user (or the host's settings) let the viewer in
    kDeclined,    // the user said no, or nobody answered
    kViewerLeft,  // the request ended before the answer counted
  };
  // Ends the request's wait: it becomes the host's session only when it was
  // accepted and no session runs.
  bool Settle(const std::string& id, Outcome outcome) QM_EXCLUDES(mu_);
  // Clears the host's session when it is this one.
  void Finish(const std::string& id) QM_EXCLUDES(mu_);
  bool IsSession(const std::string& id) const QM_EXCLUDES(mu_);
  std::optional<std::string> Session() const QM_EXCLUDES(mu_);

 private:
  mutable task::Mutex mu_;
  std::map<std::string, Decision> pending_ QM_GUARDED_BY(mu_);
  std::optional<std::string> session_ QM_GUARDED_BY(mu_);
};

// Waits for the user's decision: true only for "accept"; 60 s without an
// answer and the session's end count as declined.
bool AwaitDecision(const task::Context& session, task::Queue<bool>& decision);

// The network's limits of a running session, shared between its tasks.
struct LiveLimits {
  std::atomic<bool> viewOnly{false};
  std::atomic<bool> noClip{false};
  void Set(const Limits& l) {
    viewOnly.store(l.viewOnly);
    noClip.store(l.noClip);
  }
};

// Posts the session report {"id","viewer","state"} and returns the answer's
// reason ("" to go on; a failed call also answers "").
using ReportFunc = std::function<std::string(std::string_view state)>;

struct ReportHooks {
  HasFeature has;                                     // the app's latest snapshot
  ReportFunc report;
  std::function<void(const Ending&)> ended;           // emits "remote:ended" and ends with the reason
};

// Every 5 s from the start until the session ends: applies the limits (and
// queues "limits" when they changed), reports "on", and ends the session when
// the service says so; after the end, reports "off" once.
void ReportLoop(Outbox& out, LiveLimits& limits, const ReportHooks& hooks);

}  // namespace qm::remote
