// The AI-agent operations: agents on and off, the decisions on their
// requests, and the approver key that signs every Allow made here.
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "desktop/app/app.h"
#include "desktop/app/approverkey.h"
#include "desktop/app/snapshot.h"
#include "desktop/app/userfiles.h"
#include "internal/approver/records.h"
#include "internal/jsonx/base64.h"
#include "internal/jsonx/jsonx.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;
using daemon::LocalClient;

// The approver: a key file of the user's own, opened with its password for
// every signature (approverkey.h).
constexpr std::string_view kNotSetUp = "this computer isn't set up to answer agent requests: set it up under AI agents";
constexpr std::string_view kNotOurKey = "this computer's key isn't one this app keeps: set it up again under AI agents";
constexpr std::string_view kKeyGone = "this computer doesn't have its key any more: set it up again under AI agents";
constexpr std::string_view kPromptCancelled = "the password prompt was cancelled";
constexpr std::string_view kWrongPassword = "the password wasn't right";
// How an Allow is confirmed, in the words every dialog uses for it.
constexpr std::string_view kApproverMethod = "your password";
constexpr std::string_view kPromptTitle = "Quillmere";
constexpr int kPasswordTries = 3;
constexpr std::size_t kMinPassword = 8;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A record as the page sees it: the members it has on the wire.
template <class T>
Json asJSON(const T& record) {
  auto text = jsonx::Marshal(record);
  return text ? Json::parse(*text, nullptr, false) : Json();
}

std::string approverFile(const std::string& configDir) { return (fs::path(configDir) / "approver.json").string(); }

// The reason the prompt shows when allowing a request.
std::string decisionReason(const daemon::AgentRequest& r) {
  std::string subject = r.command;
  if (subject.empty()) subject = r.path.empty() ? r.kind : r.kind + " " + r.path;
  if (subject.size() > 80) {
    subject.resize(80);
    // Drop a character cut in half at the end.
    std::size_t i = subject.size();
    std::size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(subject[i - 1]) & 0xC0) == 0x80) i--, back++;
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(subject[i - 1]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && back + 1 < need) subject.resize(i - 1);
    }
    subject += "…";
  }
  std::string agent = r.agent.empty() ? "an agent" : r.agent;
  return "allow " + agent + " to " + subject + " on " + r.machine;
}

}  // namespace

void App::agentOperations(bridge::Table& t) {
  t.Add("AgentsAllowed", bridge::Bind([](App& a) -> errors::Expected<Json> {
          auto off = a.opts_.api.Call(&LocalClient::AgentsOff);
          if (!off) return std::unexpected(off.error());
          return Json(!*off);
        }));
  // The service answers with the switch as it now is, which is the one
  // asked for.
  t.Add("SetAgentsAllowed", bridge::Bind([](App& a, bool on) -> errors::Expected<Json> {
          if (auto r = a.opts_.api.Call(&LocalClient::SetAgentsOff, !on); !r) return std::unexpected(r.error());
          return Json(on);
        }));
  // A refusal is sent as it is; an Allow only for a request still waiting
  // here, signed with this computer's key.
  t.Add("AgentDecide", bridge::Bind([](App& a, std::string id, bool allow) -> errors::Expected<void> {
          if (!allow) return a.opts_.api.Call(&LocalClient::DecideAgentRequest, id, daemon::AgentDecision{});
          auto list = a.opts_.api.Call(&LocalClient::AgentRequests);
          if (!list) return std::unexpected(list.error());
          const daemon::AgentRequest* req = nullptr;
          for (const auto& r : *list)
            if (r.id == id && r.canDecide) req = &r;
          if (!req || req->challenge.empty()) return errors::Fail("this request isn't waiting here any more");
          auto sig = a.sign(id + "|allow|" + req->challenge, decisionReason(*req));
          if (!sig) return std::unexpected(sig.error());
          return a.opts_.api.Call(&LocalClient::DecideAgentRequest, id,
                                  daemon::AgentDecision{.allow = true, .signature = std::move(*sig)});
        }));
  t.Add("ApproverState", bridge::Bind([](App& a) { return a.approverState(); }));
  t.Add("SetUpApprover", bridge::Bind([](App& a) { return a.setUpApprover(); }));
  t.Add("RemoveApprover", bridge::Bind([](App& a) -> errors::Expected<Json> {
          if (auto r = a.opts_.api.Call(&LocalClient::RemoveApprover); !r) return std::unexpected(r.error());
          {
            task::MutexLock l(a.approverMu_);
            RemoveApproverKey(a.opts_.configDir);
            std::error_code ec;
            fs::remove(approverFile(a.opts_.configDir), ec);
          }
          return a.approverState();
        }));
  t.Add("TurnOffDeviceOnly", bridge::Bind([](App& a) -> errors::Expected<Json> {
          auto ch = a.opts_.api.Call(&LocalClient::ApproverChallenge);
          if (!ch) return std::unexpected(ch.error());
          auto sig = a.sign("agents-device-only-off|" + *ch, "let the dashboard allow agent requests again");
          if (!sig) return std::unexpected(sig.error());
          if (auto r = a.opts_.api.Call(&LocalClient::DeviceOnlyOff, daemon::DeviceOnlyOffRequest{*ch, *sig}); !r)
            return std::unexpected(r.error());
          return a.approverState();
        }));
  t.Add("PendingApprovers", bridge::Bind([](App& a) -> errors::Expected<Json> {
          auto r = a.opts_.api.Call(&LocalClient::PendingApprovers);
          if (!r) return std::unexpected(r.error());
          return asJSON(*r);
        }));
  t.Add("AllowComputer", bridge::Bind([](App& a, std::string machineID, std::string name,
                                         std::string fingerprint) -> errors::Expected<void> {
          auto ch = a.opts_.api.Call(&LocalClient::ApproverChallenge);
          if (!ch) return std::unexpected(ch.error());
          auto sig = a.sign("approver-add|" + machineID + "|" + fingerprint + "|" + *ch,
                            "let " + name + " allow agent requests");
          if (!sig) return std::unexpected(sig.error());
          return a.opts_.api.Call(&LocalClient::VouchApprover, daemon::VouchRequest{machineID, fingerprint, *ch, *sig});
        }));
}

// A notice (and the window shown) for each request that newly waits for a
// decision here.
void App::agentNotices(const Json* snap) {
  if (!snap || !snap->contains("agentRequests")) return;
  const Json& list = (*snap)["agentRequests"];
  if (!list.is_array() || list.empty()) return;
  std::optional<Json> fresh;
  {
    task::MutexLock l(agentSeenMu_);
    std::set<std::string> current;
    for (const auto& r : list) {
      if (!flag(r, "canDecide")) continue;
      current.insert(str(r, "id"));
      if (agentSeen_.insert(str(r, "id")).second) fresh = r;
    }
    std::erase_if(agentSeen_, [&](const std::string& id) { return !current.contains(id); });
  }
  if (!fresh) return;
  shell_.Show();
  const Json& r = *fresh;
  std::string verb;
  std::string kind = str(r, "kind");
  if (kind == "run") verb = "run a command on";
  if (kind == "read") verb = "read a file on";
  if (kind == "write") verb = "change a file on";
  std::string body = str(r, "agent");
  if (!flag(r, "dashboard")) body += " on " + str(r, "from");
  body += " wants to " + verb + " " + str(r, "machine") + ".";
  shell_.Notify(str(r, "agent") + " is waiting for you", body);
}

// Signs the approver prefix and message with this computer's key, once the
// user typed its password; the lock is held across the prompt, so two
// decisions never prompt at once.
errors::Expected<approver::Signature> App::sign(const std::string& message, const std::string& reason) {
  task::MutexLock l(approverMu_);
  auto cfg = ReadUserFile(approverFile(opts_.configDir));
  if (!cfg || !cfg->is_object() || str(*cfg, "publicKey").empty()) return errors::Fail("{}", kNotSetUp);
  auto publicKey = jsonx::DecodeBase64(str(*cfg, "publicKey"));
  if (!publicKey) return errors::Fail("{}", kNotSetUp);
  if (str(*cfg, "format") != kApproverKeyFormat) return errors::Fail("{}", kNotOurKey);
  auto pem = LoadApproverKey(opts_.configDir);
  if (!pem && pem.error().Is(ErrNoApproverKey)) return errors::Fail("{}", kKeyGone);
  if (!pem) return errors::Fail("this computer's key can't be used ({}): set it up again under AI agents", pem.error());
  std::string why = reason.empty() ? "answer an agent request" : reason;
  std::erase(why, '\0');
  std::string data(approver::kMessagePrefix);
  data += message;
  for (int i = 0; i < kPasswordTries; i++) {
    auto pass = shell_.AskPassword(std::string(kPromptTitle),
                                   std::string(i ? "That password wasn't right. " : "") + "Quillmere wants to " + why +
                                       ". Enter the password of this computer's approver key to allow it.");
    if (!pass) return errors::Fail("{}", kPromptCancelled);
    auto sig = SignWithApproverKey(*pem, *pass, *publicKey, data);
    Wipe(*pass);
    if (sig) return approver::Signature{.format = std::string(kApproverKeyFormat), .signature = std::move(*sig)};
    if (!sig.error().Is(ErrWrongPassphrase)) {
      return errors::Fail("this computer's key can't be used ({}): set it up again under AI agents", sig.error());
    }
  }
  return errors::Fail("{}", kWrongPassword);
}

// The approver as the page shows it: available here, set when this
// computer keeps a key, and what the coordination server knows of it.
Json App::approverState() {
  Json st{{"available", true}, {"method", kApproverMethod}, {"set", false}, {"confirmed", false},
          {"deviceOnly", false}};
  std::string fingerprint;
  {
    task::MutexLock l(approverMu_);
    auto cfg = ReadUserFile(approverFile(opts_.configDir));
    std::error_code ec;
    if (cfg && str(*cfg, "format") == kApproverKeyFormat && !str(*cfg, "publicKey").empty() &&
        fs::is_regular_file(fs::symlink_status(fs::path(opts_.configDir) / kApproverKeyFile, ec))) {
      if (auto pub = jsonx::DecodeBase64(str(*cfg, "publicKey")); pub) {
        st["set"] = true;
        fingerprint = approver::Fingerprint(*pub);
        st["fingerprint"] = fingerprint;
      }
    }
  }
  auto status = opts_.api.Call(&LocalClient::Approver);
  if (!status) return st;
  if (!status->eligible) {
    st["available"] = false;
    if (!status->why.empty()) st["why"] = status->why;
  }
  st["deviceOnly"] = status->deviceOnly;
  if (status->key && flag(st, "set")) {
    if (status->key->fingerprint != fingerprint) {
      st["mismatch"] = true;
    } else {
      st["confirmed"] = status->key->confirmed;
      if (status->key->activeAt) st["activeAt"] = status->key->activeAt->Format();
    }
  }
  return st;
}

// Makes a key under a new password (typed twice), hands its public key to
// the service and keeps it here only once the service took it.
errors::Expected<Json> App::setUpApprover() {
  {
    task::MutexLock l(approverMu_);
    auto typed = shell_.AskNewPassword(std::string(kPromptTitle),
                                       "Choose a password for this computer's approver key. Quillmere asks for it "
                                       "each time you allow an agent request here.");
    if (!typed) return errors::Fail("{}", kPromptCancelled);
    auto& [first, again] = *typed;
    bool same = again == first;
    Wipe(again);
    if (!same) {
      Wipe(first);
      return errors::Fail("the two passwords weren't the same");
    }
    if (first.size() < kMinPassword) {
      Wipe(first);
      return errors::Fail("choose a password of at least {} characters", kMinPassword);
    }
    auto key = GenerateApproverKey(first);
    Wipe(first);
    if (!key) return std::unexpected(key.error());
    std::string pub = jsonx::EncodeBase64(key->publicKey);
    if (auto r = opts_.api.Call(&LocalClient::SetApprover,
                                approver::Key{.publicKey = key->publicKey, .format = std::string(kApproverKeyFormat)});
        !r)
      return std::unexpected(r.error());
    if (auto r = StoreApproverKey(opts_.configDir, key->pem); !r) return std::unexpected(r.error());
    if (auto r = WriteUserFile(approverFile(opts_.configDir),
                               dump(Json{{"format", kApproverKeyFormat}, {"publicKey", pub}}));
        !r)
      return std::unexpected(r.error());
  }
  return approverState();
}

}  // namespace qm::desktop
