#include "desktop/remote/protocol.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "internal/jsonx/jsonx.h"

namespace qm::remote {

namespace {

using jsonx::Json;

std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string typed(std::string_view t) {
  Json j = Json::object();
  j["t"] = t;
  return dumpCompact(j);
}

}  // namespace

std::optional<InputEvent> DecodeViewerMessage(std::string_view data) {
  auto parsed = jsonx::Parse(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  InputEvent ev;
  if (!jsonx::FromJson(*parsed, ev)) return std::nullopt;
  ev.stay = false;
  return ev;
}

ViewerOp OpOf(std::string_view t) {
  static constexpr std::array<std::pair<std::string_view, ViewerOp>, 16> ops{{
      {"clip", ViewerOp::Clip},       {"multi", ViewerOp::Multi},     {"screen", ViewerOp::Screen},
      {"windows", ViewerOp::Windows}, {"keyframe", ViewerOp::Keyframe}, {"ping", ViewerOp::Ping},
      {"audio", ViewerOp::Audio},     {"quality", ViewerOp::Quality}, {"pad", ViewerOp::Pad},
      {"focus", ViewerOp::Focus},     {"key", ViewerOp::Key},         {"move", ViewerOp::Move},
      {"down", ViewerOp::Down},       {"up", ViewerOp::Up},           {"wheel", ViewerOp::Wheel},
      {"rel", ViewerOp::Rel},
  }};
  for (const auto& [name, op] : ops) {
    if (name == t) return op;
  }
  return ViewerOp::Unknown;
}

bool IsInput(ViewerOp op) { return op >= ViewerOp::Pad; }

CloseReason ClosedOff() { return {"off", "Remote control is turned off on this machine."}; }
CloseReason ClosedBusy() { return {"busy", "Someone else is connected to this machine."}; }
CloseReason ClosedDeclined() { return {"declined", "The request wasn't accepted."}; }
CloseReason ClosedLimit() { return {"limit", "The session reached the time limit your network's admins set."}; }
CloseReason ClosedAdmin() { return {"admin", "An admin of the network ended the session."}; }
CloseReason ClosedCapture(std::string_view err) { return {"capture", std::string(err)}; }

std::string AcceptedMessage(bool viewOnly, bool clipboard) {
  Json j = Json::object();
  j["t"] = "accepted";
  j["viewOnly"] = viewOnly;
  j["clipboard"] = clipboard;
  return dumpCompact(j);
}

std::string ClosedMessage(const CloseReason& r) {
  Json j = Json::object();
  j["t"] = "closed";
  j["reason"] = r.reason;
  j["message"] = r.message;
  return dumpCompact(j);
}

std::string LimitsMessage(bool viewOnly, bool clipboard) {
  Json j = Json::object();
  j["t"] = "limits";
  j["viewOnly"] = viewOnly;
  j["clipboard"] = clipboard;
  return dumpCompact(j);
}

std::string LocalMessage(bool active) {
  Json j = Json::object();
  j["t"] = "local";
  j["active"] = active;
  return dumpCompact(j);
}

std::string PongMessage(int64_t n) {
  Json j = Json::object();
  j["t"] = "pong";
  j["n"] = n;
  return dumpCompact(j);
}

std::string MultiMessage() { return typed("multi"); }
std::string PauseCommand() { return typed("pause"); }
std::string ResumeCommand() { return typed("resume"); }
std::string KeyframeCommand() { return typed("keyframe"); }

std::string QualityCommand(bool smooth) {
  Json j = Json::object();
  j["t"] = "quality";
  j["smooth"] = smooth;
  return dumpCompact(j);
}

DecodedCommand DecodeSourceCommand(std::string_view text) {
  auto ev = DecodeViewerMessage(text);
  if (!ev) return {};
  if (ev->t == "pause") return {SourceCommand::Pause};
  if (ev->t == "resume") return {SourceCommand::Resume};
  if (ev->t == "keyframe") return {SourceCommand::Keyframe};
  if (ev->t == "quality") return {SourceCommand::Quality, ev->smooth};
  return {};
}

bool ViewerIsSelf(std::string_view callerIP, std::string_view listenAddr) {
  if (callerIP == "127.0.0.1") return true;
  if (callerIP.empty()) return false;
  return listenAddr.size() > callerIP.size() && listenAddr.starts_with(callerIP) &&
         listenAddr[callerIP.size()] == ':';
}

std::optional<std::string> RuleRefusal(const HasFeature& has, std::string_view callerIP,
                                       std::string_view callerName, bool self) {
  if (self || !has("remote-rules")) return std::nullopt;
  if (has(fmt::format("remote-from:{}", callerIP))) return std::nullopt;
  return fmt::format("your workspace's access rules don't let {} control this computer", callerName);
}

bool AutoAccepts(bool self, std::string_view fqdn, const std::vector<std::string>& allowed, const HasFeature& has) {
  if (self || fqdn.empty()) return false;
  if (std::find(allowed.begin(), allowed.end(), fqdn) == allowed.end()) return false;
  return !has("remote-ask-always");
}

Limits ReadLimits(const HasFeature& has) { return {has("remote-view-only"), has("remote-no-clipboard")}; }

std::optional<Ending> EndingFor(std::string_view reportReason) {
  if (reportReason.empty()) return std::nullopt;
  if (reportReason == "limit") return Ending{ClosedLimit(), "The session reached your network's time limit"};
  return Ending{ClosedAdmin(), "An admin of your network ended the session"};
}

}  // namespace qm::remote
