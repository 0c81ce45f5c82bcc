// The capture streams of one session: the stream table, key-frame gating,
// the single- and multi-stream framings towards the viewer, the "view" of
// monitors with the viewer's choice, and the choice of a capture slot for a
// monitor nobody captures yet.
//
// Lock order: viewMu_ before capMu_; fmtMu_ before capMu_. capMu_ guards the
// table, each stream's rect, active and needKey flags, and every write to a
// source; fmtMu_ is held while a frame or a forwarded text is queued and while
// "multi" is queued, so the framing switch is ordered against them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/remote/display.h"
#include "desktop/remote/media.h"
#include "desktop/remote/session.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/task/mutex.h"

namespace qm::remote {

// A capture source's websocket. SendText writes one text with a 5 s limit
// (errors are ignored by the caller); Close ends the connection.
class SourceConn {
 public:
  virtual ~SourceConn() = default;
  virtual void SendText(const std::string& text) = 0;
  virtual void Close() = 0;
};

struct StreamHooks {
  std::function<std::vector<Display>()> displays;
  // Capture helpers of this session (started with the URL for a slot).
  std::function<bool(int slot)> helperRunning;
  std::function<errors::Expected<void>(int slot, const std::string& url)> startHelper;
  // Runs work in a task of its own (view recomputations, key-frame requests).
  std::function<void(std::function<void()>)> go;
  logger::Logf logf;
};

class Streams {
 public:
  // captureURL: the host's capture URL with "&id=" and the session id.
  Streams(Outbox& out, std::string captureURL, StreamHooks hooks);

  // A new capture connection for index 0..16 (others are refused by the
  // caller); replaces and closes an older one.
  void Register(int k, const std::shared_ptr<SourceConn>& conn) QM_EXCLUDES(capMu_);
  // The connection ended: removed only when it is still the registered one.
  void Remove(int k, const std::shared_ptr<SourceConn>& conn) QM_EXCLUDES(capMu_);
  // One message of stream k's source.
  void OnSourceMessage(int k, bool binary, std::string data) QM_EXCLUDES(fmtMu_, capMu_, viewMu_);

  // Viewer requests.
  void SetMulti() QM_EXCLUDES(fmtMu_, viewMu_, capMu_);
  void SelectView(int i) QM_EXCLUDES(viewMu_, capMu_);
  void RequestKeyframe(int k) QM_EXCLUDES(capMu_) { toStream(k, KeyframeCommand()); }
  void SetAudio(bool on) { audio_.store(on); }
  void SetSmooth(bool on) QM_EXCLUDES(capMu_);
  bool Smooth() const { return smooth_.load(); }
  bool Multi() const { return multi_.load(); }

  // The rectangle that places viewer input aimed at stream k.
  std::optional<Rect> InputRect(int k) const QM_EXCLUDES(capMu_);
  // Closes every source connection (the session ended).
  void CloseAll() QM_EXCLUDES(capMu_);

  // Recomputes which streams the viewer sees and sends "view".
  void ResolveView() QM_EXCLUDES(viewMu_, capMu_);

 private:
  struct Stream {
    std::shared_ptr<SourceConn> conn;
    std::optional<Rect> rect;
    bool active = false;
    bool needKey = false;
  };

  void passFrame(int k, std::string data) QM_EXCLUDES(fmtMu_, capMu_);
  void forwardText(int k, std::string text) QM_EXCLUDES(fmtMu_);
  void toStream(int k, const std::string& text) QM_EXCLUDES(capMu_);
  void toAllStreams(const std::string& text) QM_EXCLUDES(capMu_);
  std::optional<int> helperForLocked(const Display& m, const std::vector<Display>& sorted) QM_REQUIRES(capMu_);

  Outbox& out_;
  const std::string url_;
  const StreamHooks hooks_;
  std::atomic<bool> multi_{false};
  std::atomic<bool> audio_{false};  // until the viewer turns it on
  std::atomic<bool> smooth_{false};

  task::Mutex viewMu_;
  int sel_ QM_GUARDED_BY(viewMu_) = -2;
  task::Mutex fmtMu_;
  mutable task::Mutex capMu_ QM_ACQUIRED_AFTER(viewMu_, fmtMu_);
  std::map<int, Stream> streams_ QM_GUARDED_BY(capMu_);
};

// Monitors sorted by x, then y, keeping the given order on ties.
std::vector<Display> SortedDisplays(std::vector<Display> ds);
// The "view" message.
struct ShownStream {
  int s = 0;
  std::optional<Rect> rect;
};
std::string ViewMessage(const std::vector<Display>& screens, int sel, const std::vector<ShownStream>& streams,
                        bool waiting);

}  // namespace qm::remote
