// The node's peer port, TCP 41115 on its mesh address: one listener that
// follows the node's address, and behind the gate of internal/peergate the
// two routes "POST /clip/v0" (a copy from one of the user's own machines)
// and "POST /drop/v0" (a file from one). The service and the desktop app
// each serve them, whichever of the two takes copies and files on this
// machine; what differs between them is only what they see of the node (a
// NodeView), what they do with a copy that passed (ClipTake) and where
// files go (the Receiver they hand over).
//
// A request passes, in this order (the first three on its head, before any
// body is read, and again when it is handled):
//   1. a POST to one of the two paths (else 404, and 405 with Allow);
//   2. no browser Origin, and a Host naming the node's own address (403);
//   3. the sender and the receiver's state: ClipSender or AllowDrop below;
//   4. for a copy, its body: DecodeClipMsg here (400), then the user's
//      ClipTake, which checks it with CheckClip; for a file, the Receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clipfilter/clipfilter.h"
#include "internal/drop/clipmsg.h"
#include "internal/drop/drop.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/task/mutex.h"

namespace qm::drop {

// One of the user's own machines that may send here.
struct OwnMachine {
  std::string name;
  std::string ipv4;  // the address its access rules name
};

// What the peer routes see of the node; each call reads the owner's latest
// view of it. Called from the listener's handlers, on any thread.
class NodeView {
 public:
  virtual ~NodeView() = default;
  // The node's own mesh address without a port ("" without one): the Host
  // a request must name.
  virtual std::string OwnAddress() = 0;
  // The machine of this node's own user behind a sender's address; none for
  // anyone else.
  virtual std::optional<OwnMachine> OwnPeer(const std::string& ip) = 0;
  // The map's feature strings (the workspace's switches and access rules).
  virtual std::vector<std::string> Features() = 0;
  // Why copies, and files, are not taken now; "" when they are.
  virtual std::string ClipOff() = 0;
  virtual std::string DropsOff() = 0;
};

// When a receiver that is off says so.
enum class OffOrder {
  // To every sender, before the sender is looked at: the service's reasons
  // speak of the machine as a whole (not connected, no owner, turned off).
  BeforeSender,
  // Only to the user's own machines, after the sender and its access rules:
  // the app tells anyone else just that they aren't one.
  AfterSender,
};

// The refusal of a copy's sender, or the machine it came from.
std::expected<OwnMachine, Refusal> ClipSender(NodeView& view, const std::string& ip, OffOrder order);
// Whether a sender may drop files here; notThis ends the sentence to anyone
// but the user's own machines ("only your own devices can send files to
// this one").
Allowed AllowDrop(NodeView& view, const std::string& ip, OffOrder order, std::string_view notThis);

// A copy's content against the workspace's rules: a text or a PNG image
// (an image wins over a text beside it). notReceiving, when not empty,
// refuses a copy of the right shape (403).
std::optional<Refusal> CheckClip(std::string_view text, std::string_view image, const clipfilter::Rules& rules,
                                 std::string_view notReceiving = {});

// What taking a copy came to: 204, or a refusal's status and sentence.
struct ClipOutcome {
  int status = 204;
  std::string text;
};

// Takes a decoded copy from a sender that passed.
using ClipTake = std::function<ClipOutcome(ClipMsg msg, const OwnMachine& from)>;

// The two routes behind the gate. Both calls may run on any thread at once.
class PeerRoutes {
 public:
  // files: where files go (its Allow is this class's); take: a copy that
  // passed its sender's checks and decoded.
  PeerRoutes(NodeView& view, OffOrder order, std::string notThis, ClipTake take, Receiver files);
  PeerRoutes(const PeerRoutes&) = delete;
  PeerRoutes& operator=(const PeerRoutes&) = delete;

  static bool Serves(std::string_view path);
  // The head hook: a refusal before any body is read, or the body's limit.
  netio::Admission Admit(const netio::Request& head) const;
  netio::Response Handle(const task::Context& ctx, const netio::Request& req) const;

 private:
  std::optional<netio::Response> gate(const netio::Request& head) const;
  netio::Response receiveClip(const netio::Request& req) const;

  NodeView& view_;
  const OffOrder order_;
  const std::string notThis_;
  const ClipTake take_;
  Receiver files_;
};

// The listener on the node's mesh address: it follows the address as it
// changes, closes when there is none, and serves the routes given.
// Handlers never take its lock, so closing under it waits for them safely.
class PeerListener {
 public:
  PeerListener(const PeerRoutes& routes, logger::Logf logf);
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Listens at addr ("host:port"; "" closes), closing the listener of
  // another address first. Nothing changes when it is the address already
  // wanted. A failed listen is returned and forgotten, so that the next
  // call tries again.
  errors::Expected<void> Follow(const std::string& addr) QM_EXCLUDES(mu_);
  void Close() QM_EXCLUDES(mu_);
  // The bound address ("" when closed).
  std::string Address() const QM_EXCLUDES(mu_);

 private:
  const PeerRoutes& routes_;
  const logger::Logf logf_;
  mutable task::Mutex mu_;
  std::string want_ QM_GUARDED_BY(mu_);
  std::unique_ptr<netio::HTTPServer> srv_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::drop
