// The shared clipboard of the desktop app: it watches the session's
// clipboard and sends each new copy to the user's other online machines,
// takes their copies on the node's mesh address ("POST /clip/v0" on port
// 41115) and puts them on the clipboard, reports copies to the service for
// the dashboard's history and applies copies sent from the dashboard. The
// workspace's rules (feature strings) and the user's switches (remote.json)
// decide what goes where.
//
// What the app last put on the clipboard or saw there (its text, or the hash
// of its image, and the copy's time) is remembered, so a copy taken from a
// peer is never sent back, and an older copy never replaces a newer one.
//
// Locks: lnMu_ (the listener), mu_ (everything else) and the listener's own
// lock are taken one at a time (lnMu_ before the listener's), never across a
// request to a peer or the service.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "desktop/app/app.h"
#include "internal/clipfilter/clipfilter.h"
#include "internal/drop/peer.h"
#include "internal/httpc/client.h"
#include "internal/task/group.h"

namespace qm::desktop {

using drop::ClipOutcome;

class ClipSync {
 public:
  ClipSync(App& app, Shell& shell, const Options& opts);
  ~ClipSync();
  ClipSync(const ClipSync&) = delete;
  ClipSync& operator=(const ClipSync&) = delete;

  // The clipboard watcher: every 400 ms on the context's clock until it
  // ends. What is on the clipboard when it starts is not shared.
  void Watch(const task::Context& ctx) QM_EXCLUDES(mu_);
  // One look at the clipboard (the watcher's step).
  void Check() QM_EXCLUDES(mu_);

  // Each polling pass: the listener on the node's mesh address while the
  // node runs and no remote host holds the port.
  void SyncListener(const Json* snap, bool hostRunning) QM_EXCLUDES(lnMu_);
  void CloseListener() QM_EXCLUDES(lnMu_);
  std::string ListenAddress() const QM_EXCLUDES(lnMu_);

  // Dashboard copies announced in the feature list.
  void CheckWebClip(const Json& snap) QM_EXCLUDES(mu_);

  // Whether copies are shared here now.
  bool SharingOn() { return look().on; }
  // A copy from one of the user's own machines that passed the peer routes,
  // with its local time from the message's.
  ClipOutcome Take(const drop::ClipMsg& msg) QM_EXCLUDES(mu_);
  // Applies a copy with its local time (Unix ms).
  ClipOutcome Apply(const std::string& text, const std::string& image, std::int64_t at) QM_EXCLUDES(mu_);

  // Ends the sends, reports and fetches in flight (the destructor does too).
  void Stop();
  // No send, report, notice or fetch is in flight (for tests).
  bool Idle() const { return inFlight_.load() == 0; }

 private:
  struct view {
    std::optional<Json> snap;
    Json settings;
    clipfilter::Rules rules;
    bool on = false;  // sharing is on
  };
  view look();
  bool concealed();
  void shareText(const std::string& text, std::int64_t at) QM_EXCLUDES(mu_);
  void shareImage() QM_EXCLUDES(mu_);
  void send(const std::string& text, const std::string& image, std::int64_t at, std::chrono::milliseconds limit,
            const view& v);
  void notice(std::string_view reason, std::string_view kind, const clipfilter::Rules& rules) QM_EXCLUDES(mu_);
  ClipOutcome applyImage(const std::string& png, std::int64_t at) QM_EXCLUDES(mu_);
  std::int64_t nowMillis() const;
  void logf(const std::string& line) const;
  std::shared_ptr<httpc::Client> client() QM_EXCLUDES(mu_);
  void spawn(std::function<void(const task::Context&)> fn);

  App& app_;
  Shell& shell_;
  const Options& opts_;
  const clock::Clock& clk_;

  mutable task::Mutex lnMu_;
  // Made on the first pass, when the app's peer routes exist.
  std::unique_ptr<drop::PeerListener> ln_ QM_GUARDED_BY(lnMu_);
  std::string lastFailure_ QM_GUARDED_BY(lnMu_);  // the listen error logged last
  std::unique_ptr<netio::HTTPServer> sim_;  // the simulator's listener, set at start

  task::Mutex mu_;
  std::string last_ QM_GUARDED_BY(mu_);
  std::int64_t at_ QM_GUARDED_BY(mu_) = 0;
  std::array<unsigned char, 32> lastImg_ QM_GUARDED_BY(mu_){};
  std::uint64_t seq_ QM_GUARDED_BY(mu_) = 0;
  bool started_ QM_GUARDED_BY(mu_) = false;
  std::string webID_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> told_ QM_GUARDED_BY(mu_);
  std::shared_ptr<httpc::Client> client_ QM_GUARDED_BY(mu_);

  std::atomic<int> inFlight_{0};
  task::Group tasks_;
};

// The node as the app's peer routes see it: the last status document, the
// user's switches and the workspace's.
class PeerNode final : public drop::NodeView {
 public:
  PeerNode(App& app, ClipSync& clip) : app_(app), clip_(clip) {}
  std::string OwnAddress() override;
  // An online machine of the node's user (or the node itself where it may
  // view its own screen), by the last status document.
  std::optional<drop::OwnMachine> OwnPeer(const std::string& ip) override;
  std::vector<std::string> Features() override;
  std::string ClipOff() override;
  std::string DropsOff() override;

 private:
  App& app_;
  ClipSync& clip_;
};

}  // namespace qm::desktop
