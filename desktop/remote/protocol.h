// The remote-control session protocol between a viewer and this host: the
// messages in both directions, the close reasons, who may connect and who is
// accepted without asking, and the network's limits for a session.
//
// Everything here is pure: no sockets, no clock. The websocket side lives in
// the host; session.h holds the parts that wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonx/field.h"

namespace qm::remote {

// Tells whether the last status snapshot lists a feature string.
using HasFeature = std::function<bool(std::string_view)>;

// One message of the viewer. Members a message lacks read as zero.
struct InputEvent {
  std::string t;
  double x = 0, y = 0;
  int32_t b = 0;
  double dx = 0, dy = 0;
  std::string code;
  bool down = false;
  bool raw = false;
  std::string text;
  uint64_t id = 0;
  int32_t s = 0;
  int32_t i = 0;
  bool here = false;
  int64_t n = 0;
  bool smooth = false;
  bool on = false;
  std::vector<int32_t> p;
  bool stay = false;  // set by the host itself, never by JSON

  static constexpr auto jsonFields() {
    return std::make_tuple(
        jsonx::Field("t", &InputEvent::t), jsonx::Field("x", &InputEvent::x), jsonx::Field("y", &InputEvent::y),
        jsonx::Field("b", &InputEvent::b), jsonx::Field("dx", &InputEvent::dx), jsonx::Field("dy", &InputEvent::dy),
        jsonx::Field("code", &InputEvent::code), jsonx::Field("down", &InputEvent::down),
        jsonx::Field("raw", &InputEvent::raw), jsonx::Field("text", &InputEvent::text),
        jsonx::Field("id", &InputEvent::id), jsonx::Field("s", &InputEvent::s), jsonx::Field("i", &InputEvent::i),
        jsonx::Field("here", &InputEvent::here), jsonx::Field("n", &InputEvent::n),
        jsonx::Field("smooth", &InputEvent::smooth), jsonx::Field("on", &InputEvent::on),
        jsonx::Field("p", &InputEvent::p));
  }
};

enum class ViewerOp {
  Unknown,  // ignored
  Clip, Multi, Screen, Windows, Keyframe, Ping, Audio, Quality,
  // Input: dropped for a viewer on this machine and in view-only sessions.
  Pad, Focus, Key, Move, Down, Up, Wheel, Rel,
};

// A viewer message (text or binary frame) decoded; nullopt for anything that
// is not a JSON object of the right member types, which the host ignores.
std::optional<InputEvent> DecodeViewerMessage(std::string_view data);
ViewerOp OpOf(std::string_view t);
bool IsInput(ViewerOp op);

// Why the host (or the viewer relay) ends a session; the "closed" message.
struct CloseReason {
  std::string reason;
  std::string message;
  bool operator==(const CloseReason&) const = default;
};
CloseReason ClosedOff();
CloseReason ClosedBusy();
CloseReason ClosedDeclined();
CloseReason ClosedLimit();
CloseReason ClosedAdmin();
CloseReason ClosedCapture(std::string_view err);

// Host -> viewer control texts.
std::string AcceptedMessage(bool viewOnly, bool clipboard);
std::string ClosedMessage(const CloseReason& r);
std::string LimitsMessage(bool viewOnly, bool clipboard);
std::string LocalMessage(bool active);
std::string PongMessage(int64_t n);
std::string MultiMessage();

// Host -> capture source commands, and their decoding on the source's side.
enum class SourceCommand { Unknown, Pause, Resume, Keyframe, Quality };
std::string PauseCommand();
std::string ResumeCommand();
std::string KeyframeCommand();
std::string QualityCommand(bool smooth);
struct DecodedCommand {
  SourceCommand cmd = SourceCommand::Unknown;
  bool smooth = false;
};
DecodedCommand DecodeSourceCommand(std::string_view text);

// Who may connect. The 403 texts of the peer routes.
inline constexpr std::string_view kNotAMachine = "not a machine in this network";
// The viewer is this machine: its address is 127.0.0.1 or the address the
// host listens on ("<ipv4>:41115").
bool ViewerIsSelf(std::string_view callerIP, std::string_view listenAddr);
// The 403 text when the workspace's access rules keep this caller out; this
// machine itself is exempt.
std::optional<std::string> RuleRefusal(const HasFeature& has, std::string_view callerIP,
                                       std::string_view callerName, bool self);
// A remembered device is accepted without asking, unless the network wants
// every request asked or the viewer is this machine.
bool AutoAccepts(bool self, std::string_view fqdn, const std::vector<std::string>& allowed, const HasFeature& has);

// The network's limits for a session.
struct Limits {
  bool viewOnly = false;
  bool noClip = false;
  bool operator==(const Limits&) const = default;
};
Limits ReadLimits(const HasFeature& has);

// What the service's session report answer means: nothing (go on), or the
// reason the session ends with and the web interface's notice.
struct Ending {
  CloseReason closed;
  std::string notice;  // payload of the web event "remote:ended"
};
std::optional<Ending> EndingFor(std::string_view reportReason);

}  // namespace qm::remote
