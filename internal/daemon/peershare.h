// The service's peer receiver on port 41115 of the node's own mesh address:
// the clipboard inbox ("POST /clip/v0"), which keeps the newest copy that
// reached this machine for an hour and hands it to local programs through
// the long-polled local API route, and the drop receiver ("POST /drop/v0"),
// which stores files in "Quillmere Drops" in the home of the node's owner,
// theirs alone (files 0600 in a 0700 folder).
// Both take only peers of this node's own user, reached over the mesh: the
// sender's address must be such a peer's mesh address, the Host header the
// node's own address, and no browser Origin may come with the request.
//
// Locks: statusMu_ (the last status record), mu_ (the inbox) and the
// listener's own lock are each taken alone, and none while the service lock
// is taken (state()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/client/records/records.h"
#include "internal/clipfilter/clipfilter.h"
#include "internal/clock/clock.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/owner.h"
#include "internal/daemon/service.h"
#include "internal/daemon/share_routes.h"
#include "internal/drop/drop.h"
#include "internal/drop/peer.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::daemon {

inline constexpr std::string_view kDropFolderName = "Quillmere Drops";

struct PeerShareConfig {
  std::string stateDir;
  logger::Logf logf;
  const clock::Clock* clk = nullptr;  // the machine's when none
  // The service state (read with the service lock, briefly).
  std::function<ServiceState()> state;
  // The platform switch: off where the desktop app takes copies and files
  // (always on macOS; on Linux when the service is told so).
  bool platformOn = true;
  // Where the listener goes for a mesh address; none: "<ipv4>:41115".
  std::function<std::string(const std::string& ipv4)> listenAddr;
  // The node's owner (owner.h), whose home receives the files; without
  // one they go to the service's own home (HOME), owned by the service.
  std::function<std::optional<LocalUser>()> owner;
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The coordination server's calls; none: the control client's.
  std::function<errors::Expected<WebClip>(const task::Context&, const std::string& id)> fetchWebClip;
  std::function<errors::Expected<void>(const task::Context&, const DropReport&)> reportDrop;
  std::function<errors::Expected<void>(const task::Context&, const std::string& text, const Bytes& image)> reportClip;
};

// One copy held by the inbox.
struct ClipCopy {
  std::uint64_t seq = 0;
  std::string text;
  Bytes image;
  std::int64_t at = 0;  // local Unix milliseconds
  std::string from;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("seq", &ClipCopy::seq), Field("text", &ClipCopy::text, jsonx::OmitEmpty),
                           Field("image", &ClipCopy::image, jsonx::OmitEmpty), Field("at", &ClipCopy::at),
                           Field("from", &ClipCopy::from));
  }
};

class PeerShare final : public ShareCalls, public Feature {
 public:
  explicit PeerShare(PeerShareConfig cfg);
  ~PeerShare() override;
  PeerShare(const PeerShare&) = delete;
  PeerShare& operator=(const PeerShare&) = delete;

  std::string_view Name() const override { return "clipboard and drops"; }
  // Adds the status and work-stopped hooks.
  void Hook(Hooks& hooks) override;
  // The clipboard and drop routes (ShareRoutes) over this.
  void AddRoutes(daemon::Routes& routes) override { ShareRoutes(routes, *this); }
  // Closes the listener and waits for the tasks it started.
  void Stop() override;

  // Each status record: opens, moves or closes the listener; the inbox on
  // or off; dashboard copies.
  void syncClipInbox(const client::StatusRef& record) QM_EXCLUDES(mu_, statusMu_);
  // The work stopped: closes the listener and forgets the held copy.
  void closeClipInbox() QM_EXCLUDES(mu_);
  // Offers a copy (local time in Unix milliseconds); the inbox numbers it.
  void keepClip(std::string text, Bytes image, std::int64_t at, std::string from) QM_EXCLUDES(mu_);
  // The bound address ("" when closed), for tests.
  std::string Bound() QM_EXCLUDES(mu_);

  // The drop folder and its owner.
  struct DropOwner {
    std::string home;
    std::optional<drop::Owner> owner;
  };
  DropOwner dropOwner() const;

  // ShareCalls.
  errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& text, const Bytes& image) override;
  errors::Expected<WebClip> FetchWebClip(const task::Context& ctx, const std::string& id) override;
  ClipWait NextClip(const task::Context& ctx, std::uint64_t after, std::chrono::seconds wait) override
      QM_EXCLUDES(mu_, statusMu_);
  errors::Expected<void> ReportDrop(const task::Context& ctx, const DropReport& drop) override;

  // The peer routes (the listener's handler and head hook), for tests.
  const drop::PeerRoutes& Routes() const { return routes_; }

 private:
  // The node as the peer routes see it: the last status record and the
  // service state.
  class node final : public drop::NodeView {
   public:
    explicit node(PeerShare& s) : s_(s) {}
    std::string OwnAddress() override;
    std::optional<drop::OwnMachine> OwnPeer(const std::string& ip) override;
    std::vector<std::string> Features() override;
    std::string ClipOff() override;
    std::string DropsOff() override;

   private:
    PeerShare& s_;
  };

  drop::Receiver files();
  bool running() const;
  // Why copies (files) are not taken; running: the service state's test.
  std::string clipReason(const client::Status& st, bool running) const;
  std::string dropReason(const client::Status& st, bool running) const;
  drop::ClipOutcome takeClip(drop::ClipMsg msg, const drop::OwnMachine& from) QM_EXCLUDES(mu_, statusMu_);
  void saved(const std::string& path, const std::string& from, std::int64_t size);
  std::int64_t nowMillis() const;

  PeerShareConfig cfg_;
  const clock::Clock& clk_;

  task::Mutex statusMu_;
  client::StatusRef last_ QM_GUARDED_BY(statusMu_);

  task::Mutex mu_;
  task::CondVar cv_;
  std::uint64_t seq_ QM_GUARDED_BY(mu_) = 0;
  std::optional<ClipCopy> held_ QM_GUARDED_BY(mu_);
  std::string lastWebClip_ QM_GUARDED_BY(mu_);
  bool on_ QM_GUARDED_BY(mu_) = false;

  task::Group tasks_;
  node node_{*this};
  drop::PeerRoutes routes_;
  drop::PeerListener listener_;
};

}  // namespace qm::daemon
