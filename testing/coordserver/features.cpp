// The feature calls of the test coordination server (features.h).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/jsonx/base64.h"
#include "internal/netaddr/netaddr.h"
#include "testing/coordserver/impl.h"

namespace qm::coordtest {

using netio::Request;
using netio::Response;

namespace {

clock::Time now() { return clock::Time::FromSys(std::chrono::system_clock::now()); }

// A certificate authority of one P-256 key and its self-signed certificate.
class authority {
 public:
  authority() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    serial(cert_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillmere test CA"),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert_, key_);
    ext(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    ext(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    ext(cert_, cert_, NID_subject_key_identifier, "hash");
    X509_sign(cert_, key_, EVP_sha256());
    pem_ = pemOf(cert_);
  }
  ~authority() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  authority(const authority&) = delete;
  authority& operator=(const authority&) = delete;

  const std::string& pem() const { return pem_; }

  // The certificate for a signing request (DER) that names exactly `name`,
  // followed by the authority's own: a chain of two.
  errors::Expected<std::string> issue(std::string_view csrDER, const std::string& name,
                                      std::chrono::seconds validity) const {
    const auto* p = reinterpret_cast<const unsigned char*>(csrDER.data());
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csrDER.size())),
                                                          X509_REQ_free);
    if (!req) return errors::Fail("bad signing request");
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) return errors::Fail("bad signature on the request");
    std::vector<std::string> names;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
      auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
      for (int k = 0; k < sk_GENERAL_NAME_num(gens); ++k) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, k);
        if (g->type != GEN_DNS) {
          names.push_back("?");
          continue;
        }
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                           static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
      }
      GENERAL_NAMES_free(gens);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (names != std::vector<std::string>{name}) return errors::Fail("the request must name {} alone", name);
    if (X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())) != 0) {
      return errors::Fail("the request's subject must be empty");
    }

    X509* c = X509_new();
    X509_set_version(c, 2);
    serial(c);
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(cert_));
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(validity.count()));
    X509_set_pubkey(c, pub);
    ext(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
    ext(c, cert_, NID_key_usage, "critical,digitalSignature");
    ext(c, cert_, NID_ext_key_usage, "serverAuth");
    ext(c, cert_, NID_subject_alt_name, ("DNS:" + name).c_str());
    X509_sign(c, key_, EVP_sha256());
    std::string out = pemOf(c) + pem_;
    X509_free(c);
    return out;
  }

 private:
  static void serial(X509* c) {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
  }
  void ext(X509* subject, X509* issuer, int nid, const char* value) const {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (e != nullptr) X509_add_ext(subject, e, -1);
    X509_EXTENSION_free(e);
  }
  static std::string pemOf(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string pem_;
};

struct certJobState {
  std::string node;
  std::string cert;
  std::string error;
  int pendingLeft = 0;
};

struct csrBody {
  std::string csr;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("csr", &csrBody::csr)); }
};
struct jobBody {
  std::string job;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("job", &jobBody::job)); }
};
struct certStatusBody {
  std::string status, cert, error;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("status", &certStatusBody::status), jsonx::Field("cert", &certStatusBody::cert),
                           jsonx::Field("error", &certStatusBody::error));
  }
};
struct errorOnly {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("error", &errorOnly::error)); }
};
struct machineBody {
  std::string machine;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("machine", &machineBody::machine)); }
};
struct decisionBody {
  bool allow = false;
  std::optional<approver::Signature> signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("allow", &decisionBody::allow),
                           jsonx::Field("signature", &decisionBody::signature, jsonx::OmitEmpty));
  }
};
struct remoteBody {
  std::string remoteId;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("remoteId", &remoteBody::remoteId)); }
};
struct sessionAnswer {
  bool end = false;
  std::string reason;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("end", &sessionAnswer::end), jsonx::Field("reason", &sessionAnswer::reason));
  }
};
struct vouchBody {
  std::string machineId, fingerprint, challenge;
  approver::Signature signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("machineId", &vouchBody::machineId),
                           jsonx::Field("fingerprint", &vouchBody::fingerprint),
                           jsonx::Field("challenge", &vouchBody::challenge),
                           jsonx::Field("signature", &vouchBody::signature));
  }
};
// A machine's approver key. It counts only once active: the user's first
// key once confirmed in the dashboard, a later one once an active key of
// the same user vouched for it.
struct approverKey {
  approver::Key key;
  std::string fingerprint;
  bool confirmed = false;
  clock::Time addedAt;
  std::optional<clock::Time> activeAt;
  std::string vouchedBy;
  bool active() const { return confirmed && activeAt.has_value(); }
};
struct challengeBody {
  std::string challenge;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("challenge", &challengeBody::challenge)); }
};

Response noContent() { return Response(200); }

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The network of an "address/length" text, as "network/length".
std::optional<std::string> networkOf(const std::string& prefix) {
  auto p = netaddr::Prefix::Parse(prefix);
  if (!p) return std::nullopt;
  return p->Masked().String();
}

}  // namespace

struct Features::state {
  authority ca;
  std::chrono::seconds certValidity{std::chrono::hours(24 * 90)};
  int certPending = 0;
  std::string certFailure;
  bool certGarbage = false;
  std::map<std::string, certJobState> certJobs;
  std::uint64_t certRequests = 0, certPolls = 0, nextID = 1;

  std::map<std::string, client::PowerTask> power;
  std::map<std::string, std::string> powerResults;
  std::map<std::string, std::vector<std::string>> extraFeatures;  // node id → features
  std::map<std::string, std::vector<std::string>> lanPeers;

  std::map<std::string, agents::Job> jobs;
  std::map<std::string, agents::Result> jobResults;
  std::map<std::string, agents::LocalRequest> requests;
  std::map<std::string, std::string> askedBy;  // request id → asking node id
  std::map<std::string, approverKey> approvers;               // node id → key
  std::map<std::string, std::set<std::string>> challenges;     // node id → challenges not yet used
  std::map<std::string, std::string> remotes;                         // remote id → node id
  std::map<std::string, drop::WebClip> clips;
  sessionAnswer session;

  std::map<std::string, std::pair<int, std::string>> answers;  // "METHOD target" → status, body
  std::vector<FeatureCall> calls;

  std::string newID(std::string_view prefix) { return fmt::format("{}{}", prefix, nextID++); }
  // Takes the request's announcements out of every machine's features.
  void dropAskLocked(const std::string& rid) {
    for (auto& [nid, feats] : extraFeatures) std::erase(feats, "agent-ask:" + rid);
  }
  // Whether a machine of this user other than `except` has an active key.
  bool userHasActiveLocked(const std::map<std::string, nodeState>& nodes, const std::string& user,
                           const std::string& except) const {
    for (const auto& [nid, k] : approvers) {
      auto n = nodes.find(nid);
      if (nid != except && k.active() && n != nodes.end() && n->second.info.peer.user == user) return true;
    }
    return false;
  }
};

Features::state& Server::Impl::featLocked() {
  if (!feat) feat = std::make_shared<Features::state>();
  return *feat;
}

void Server::Impl::addNodeFeatureLocked(const std::string& id, const std::string& feature) {
  featLocked().extraFeatures[id].push_back(feature);
}

void Server::Impl::dropNodeFeatureLocked(const std::string& id, const std::string& feature) {
  std::erase(featLocked().extraFeatures[id], feature);
}

void Server::Impl::decorateMapLocked(const std::string& id, client::mapResponse& out) {
  Features::state& f = featLocked();
  if (auto it = f.extraFeatures.find(id); it != f.extraFeatures.end()) {
    out.features.insert(out.features.end(), it->second.begin(), it->second.end());
  }
  if (auto it = f.lanPeers.find(id); it != f.lanPeers.end()) out.lanPeers = it->second;
}

std::optional<Response> Server::Impl::handleFeatureLocked(const Request& req, const std::string& id,
                                                          const std::string& what) {
  // The segments with their escapes undone: ids are looked up as sent.
  std::vector<std::string> seg;
  for (auto part : splitPath(what)) seg.push_back(unescape(part));
  if (seg.empty()) return std::nullopt;
  if (seg[0] == "terminal" && seg.size() == 2 && req.method == "GET") return machineTerminalLocked(req, id, seg[1]);
  static const std::set<std::string_view> features = {
      "cert", "power", "wake", "drops", "emergency", "jobs", "agent-requests", "approver-key", "approver",
      "agent-settings", "remote-link", "clipboard", "remote-session"};
  if (!features.contains(seg[0])) return std::nullopt;

  Features::state& f = featLocked();
  f.calls.push_back({id, req.method, req.target, req.body});
  if (auto it = f.answers.find(req.method + " " + req.target); it != f.answers.end()) {
    Response r(it->second.first);
    r.body = it->second.second;
    r.Set("Content-Type", "application/json");
    return r;
  }
  const bool get = req.method == "GET", post = req.method == "POST";
  auto bad = [](const errors::Error& e) { return errorResponse(400, e.message()); };
  auto decode = [&]<class T>(T& out) { return jsonx::Unmarshal(req.body, out); };
  const nodeState& self = nodes[id];

  // Certificates.
  if (seg[0] == "cert" && seg.size() == 1 && post) {
    csrBody b;
    if (auto d = decode(b); !d) return bad(d.error());
    auto der = jsonx::DecodeBase64(b.csr);
    if (!der) return bad(der.error());
    f.certRequests++;
    certJobState job{id, {}, f.certFailure, f.certPending};
    if (job.error.empty()) {
      auto issued = f.ca.issue(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()),
                               self.info.peer.name + "." + opts.domain, f.certValidity);
      if (!issued) return errorResponse(400, issued.error().message());
      job.cert = f.certGarbage ? "no certificate here" : *issued;
    }
    std::string jid = f.newID("c");
    f.certJobs[jid] = job;
    return jsonResponse(200, jobBody{jid});
  }
  if (seg[0] == "cert" && seg.size() == 2 && get) {
    auto it = f.certJobs.find(seg[1]);
    if (it == f.certJobs.end() || it->second.node != id) return errorResponse(404, "no such job");
    f.certPolls++;
    certJobState& job = it->second;
    if (job.pendingLeft != 0) {
      if (job.pendingLeft > 0) job.pendingLeft--;
      return jsonResponse(200, certStatusBody{"pending", "", ""});
    }
    if (!job.error.empty()) return jsonResponse(200, certStatusBody{"failed", "", job.error});
    return jsonResponse(200, certStatusBody{"done", job.cert, ""});
  }

  // Power tasks and wake requests.
  if (seg[0] == "power" && seg.size() == 2 && get) {
    auto it = f.power.find(seg[1]);
    if (it == f.power.end()) return errorResponse(404, "no such task");
    return jsonResponse(200, it->second);
  }
  if (seg[0] == "power" && seg.size() == 3 && seg[2] == "result" && post) {
    errorOnly b;
    if (auto d = decode(b); !d) return bad(d.error());
    f.powerResults[seg[1]] = b.error;
    return noContent();
  }
  if (seg[0] == "wake" && seg.size() == 1 && post) {
    machineBody b;
    if (auto d = decode(b); !d) return bad(d.error());
    const nodeState* target = nullptr;
    for (const auto& [nid, n] : nodes) {
      if (!n.info.removed && (n.info.peer.name == b.machine || n.info.peer.ipv4 == b.machine)) target = &n;
    }
    if (target == nullptr) return errorResponse(404, fmt::format("no machine called {}", b.machine));
    // The networks the sleeper reported, and an online machine on one of them.
    std::set<std::string> theirs;
    client::PowerTask task{.kind = "wake", .machine = target->info.peer.name};
    for (const auto& l : target->info.lastRequest.lan) {
      if (auto n = networkOf(l.prefix)) theirs.insert(*n);
      task.macs.push_back(l.mac);
    }
    const nodeState* via = nullptr;
    for (const auto& [nid, n] : nodes) {
      if (&n == target || n.info.removed || !n.info.peer.online) continue;
      for (const auto& l : n.info.lastRequest.lan) {
        auto net = networkOf(l.prefix);
        if (!net || !theirs.contains(*net)) continue;
        via = &n;
        if (std::find(task.networks.begin(), task.networks.end(), *net) == task.networks.end()) {
          task.networks.push_back(*net);
        }
      }
      if (via != nullptr) break;
    }
    if (via == nullptr) return errorResponse(409, "no machine on its network is online to wake it");
    std::string tid = f.newID("p");
    f.power[tid] = task;
    f.extraFeatures[via->info.peer.id].push_back("wake:" + tid);
    bumpLocked();
    return jsonResponse(200, client::WakeResult{tid, target->info.peer.name, {{via->info.peer.name, "online"}}});
  }
  if ((seg[0] == "drops" || seg[0] == "emergency") && seg.size() == 1 && post) return noContent();

  // Agent jobs and agent requests.
  if (seg[0] == "jobs" && seg.size() == 2 && get) {
    if (auto it = f.jobs.find(seg[1]); it != f.jobs.end()) return jsonResponse(200, it->second);
    // The job of an agent request: handed out to its machine once allowed,
    // with the asking machine's address.
    auto rq = f.requests.find(seg[1]);
    if (rq == f.requests.end()) return errorResponse(404, "no such job");
    if (rq->second.machineId != id) return errorResponse(403, "this job is for another machine");
    if (rq->second.state != "approved") return errorResponse(409, "nobody allowed this job");
    agents::Job job = rq->second;
    job.id = rq->second.id;
    job.from = nodes[f.askedBy[rq->second.id]].info.peer.ipv4;
    return jsonResponse(200, job);
  }
  if (seg[0] == "jobs" && seg.size() == 3 && seg[2] == "result" && post) {
    agents::Result r;
    if (auto d = decode(r); !d) return bad(d.error());
    f.jobResults[seg[1]] = r;
    return noContent();
  }
  if (seg[0] == "agent-requests" && seg.size() == 1 && post) {
    agents::NewLocalRequest n;
    if (auto d = decode(n); !d) return bad(d.error());
    auto it = nodes.find(n.machineId);
    if (it == nodes.end()) return errorResponse(404, "no such machine");
    agents::LocalRequest r;
    static_cast<agents::Job&>(r) = n;
    r.id = f.newID("r");
    r.machineId = n.machineId;
    r.machine = it->second.info.peer.name;
    r.via = self.info.peer.name;
    r.reason = n.reason;
    r.agent = n.agent;
    r.requester = self.info.peer.name;
    // Looking at a machine needs nobody's yes; everything else waits for a
    // person.
    r.state = n.kind == "info" ? "approved" : "pending";
    r.createdAt = now();
    r.local = n.machineId == id;
    r.challenge = randomHex(16);
    f.requests[r.id] = r;
    f.askedBy[r.id] = id;
    if (r.state == "pending") {
      // Every other machine's user may answer it.
      for (const auto& [nid, n] : nodes) {
        if (nid != id && !n.info.removed) f.extraFeatures[nid].push_back("agent-ask:" + r.id);
      }
      bumpLocked();
    }
    return jsonResponse(200, r);
  }
  if (seg[0] == "agent-requests" && seg.size() >= 2) {
    auto it = f.requests.find(seg[1]);
    if (it == f.requests.end()) return errorResponse(404, "no such request");
    agents::LocalRequest& r = it->second;
    if (seg.size() == 2 && get) return jsonResponse(200, r);
    if (seg.size() == 3 && seg[2] == "decision" && post) {
      decisionBody b;
      if (auto d = decode(b); !d) return bad(d.error());
      if (r.state != "pending") return errorResponse(409, "this request was already answered");
      auto target = nodes.find(r.machineId);
      if (target == nodes.end() || target->second.info.peer.user != self.info.peer.user) {
        return errorResponse(403, "this request is for another user's machine");
      }
      // An allow counts only with the signature of the deciding machine's
      // active approver key over this request and its challenge.
      if (b.allow) {
        auto k = f.approvers.find(id);
        if (k == f.approvers.end() || !k->second.active()) {
          return errorResponse(403, "this computer's approver key isn't active");
        }
        if (!b.signature) return errorResponse(403, "allowing takes the approver's signature");
        if (auto ok = approver::Verify(k->second.key, approver::AllowMessage(r.id, r.challenge), *b.signature); !ok) {
          return errorResponse(403, ok.error().message());
        }
      }
      r.state = b.allow ? "approved" : "denied";
      r.decidedBy = self.info.peer.name;
      f.dropAskLocked(r.id);
      bumpLocked();
      return noContent();
    }
    if (seg.size() == 3 && seg[2] == "cancel" && post) {
      errorOnly b;
      if (auto d = decode(b); !d) return bad(d.error());
      r.state = "cancelled";
      f.dropAskLocked(r.id);
      bumpLocked();
      return noContent();
    }
  }

  // The approver key.
  if (seg[0] == "approver-key" && seg.size() == 1 && get) {
    agents::ApproverStatus s{.eligible = true};
    if (auto k = f.approvers.find(id); k != f.approvers.end()) {
      s.key = agents::ApproverKeyInfo{.format = k->second.key.format,
                                      .fingerprint = k->second.fingerprint,
                                      .confirmed = k->second.confirmed,
                                      .addedAt = k->second.addedAt,
                                      .activeAt = k->second.activeAt,
                                      .vouchedBy = k->second.vouchedBy};
    }
    return jsonResponse(200, s);
  }
  if (seg[0] == "approver-key" && seg.size() == 1 && post) {
    approver::Key k;
    if (auto d = decode(k); !d) return bad(d.error());
    // A key sent anew counts only once it is active again.
    f.approvers[id] = approverKey{.key = k, .fingerprint = approver::Fingerprint(k.publicKey), .addedAt = now()};
    return noContent();
  }
  if (seg[0] == "approver-key" && seg.size() == 2 && seg[1] == "remove" && post) {
    f.approvers.erase(id);
    return noContent();
  }
  if (seg[0] == "approver" && seg.size() == 2 && seg[1] == "challenge" && post) {
    std::string c = randomHex(16);
    f.challenges[id].insert(c);
    return jsonResponse(200, challengeBody{c});
  }
  if (seg[0] == "approver" && seg.size() == 2 && seg[1] == "pending" && get) {
    // The keys of the user's other machines waiting to be vouched for, shown
    // to a machine whose own key is active.
    std::vector<agents::PendingApprover> out;
    auto own = f.approvers.find(id);
    if (own != f.approvers.end() && own->second.active()) {
      for (const auto& [nid, k] : f.approvers) {
        if (nid == id || k.active() || nodes[nid].info.peer.user != self.info.peer.user) continue;
        const client::Peer& p = nodes[nid].info.peer;
        out.push_back({.id = nid, .name = p.name, .os = p.os, .format = k.key.format, .fingerprint = k.fingerprint,
                       .addedAt = k.addedAt});
      }
    }
    return jsonResponse(200, out);
  }
  if (seg[0] == "approver" && seg.size() == 2 && seg[1] == "vouch" && post) {
    vouchBody b;
    if (auto d = decode(b); !d) return bad(d.error());
    auto own = f.approvers.find(id);
    if (own == f.approvers.end() || !own->second.active()) {
      return errorResponse(403, "this computer's approver key isn't active");
    }
    if (f.challenges[id].erase(b.challenge) == 0) return errorResponse(403, "unknown challenge");
    auto target = f.approvers.find(b.machineId);
    if (target == f.approvers.end() || target->second.active() || !nodes.contains(b.machineId) ||
        nodes[b.machineId].info.peer.user != self.info.peer.user) {
      return errorResponse(404, "no such computer waiting to be allowed");
    }
    if (target->second.fingerprint != b.fingerprint) return errorResponse(409, "that computer's key changed");
    if (auto ok = approver::Verify(own->second.key, approver::VouchMessage(b.machineId, b.fingerprint, b.challenge),
                                   b.signature);
        !ok) {
      return errorResponse(403, ok.error().message());
    }
    target->second.confirmed = true;
    target->second.activeAt = now();
    target->second.vouchedBy = self.info.peer.name;
    return noContent();
  }
  if (seg[0] == "agent-settings" && seg.size() == 2 && seg[1] == "device-only-off" && post) return noContent();

  // Remote screens and the clipboard.
  if (seg[0] == "remote-link" && seg.size() == 1 && post) {
    remoteBody b;
    if (auto d = decode(b); !d) return bad(d.error());
    auto it = f.remotes.find(b.remoteId);
    if (it == f.remotes.end() || !nodes.contains(it->second)) return errorResponse(404, "no such remote screen");
    const client::Peer& p = nodes[it->second].info.peer;
    return jsonResponse(200, client::RemoteHost{p.name, p.ipv4, p.os, p.online});
  }
  if (seg[0] == "remote-session" && seg.size() == 1 && post) return jsonResponse(200, f.session);
  if (seg[0] == "clipboard" && seg.size() == 1 && post) return noContent();
  if (seg[0] == "clipboard" && seg.size() == 2 && get) {
    auto it = f.clips.find(seg[1]);
    if (it == f.clips.end()) return errorResponse(404, "no such copy");
    return jsonResponse(200, it->second);
  }
  return errorResponse(404, "not found");
}

Features Server::Feature() const { return Features(impl_); }

namespace {

// Runs fn on the feature state under the server's lock.
template <class Fn>
auto withState(Server::Impl& impl, Fn fn) {
  std::lock_guard lock(impl.mu);
  return fn(impl.featLocked());
}

}  // namespace

std::string Features::CACertPEM() const {
  return withState(*impl_, [](Features::state& f) { return f.ca.pem(); });
}
void Features::SetCertValidity(std::chrono::seconds v) {
  withState(*impl_, [&](Features::state& f) { f.certValidity = v; });
}
void Features::SetCertPending(int times) {
  withState(*impl_, [&](Features::state& f) { f.certPending = times; });
}
void Features::SetCertFailure(std::string error) {
  withState(*impl_, [&](Features::state& f) { f.certFailure = std::move(error); });
}
void Features::SetCertGarbage(bool on) {
  withState(*impl_, [&](Features::state& f) { f.certGarbage = on; });
}
std::uint64_t Features::CertRequests() const {
  return withState(*impl_, [](Features::state& f) { return f.certRequests; });
}
std::uint64_t Features::CertPolls() const {
  return withState(*impl_, [](Features::state& f) { return f.certPolls; });
}
std::string Features::AddPowerTask(const std::string& nodeID, const std::string& prefix, client::PowerTask task) {
  return withState(*impl_, [&](Features::state& f) {
    std::string tid = f.newID("p");
    f.power[tid] = std::move(task);
    f.extraFeatures[nodeID].push_back(prefix + tid);
    impl_->bumpLocked();
    return tid;
  });
}
std::map<std::string, std::string> Features::PowerResults() const {
  return withState(*impl_, [](Features::state& f) { return f.powerResults; });
}
void Features::SetLANPeers(const std::string& nodeID, std::vector<std::string> addrs) {
  withState(*impl_, [&](Features::state& f) {
    f.lanPeers[nodeID] = std::move(addrs);
    impl_->bumpLocked();
  });
}
void Features::SetApproverKey(const std::string& nodeID, approver::Key key) {
  withState(*impl_, [&](Features::state& f) {
    f.approvers[nodeID] = approverKey{.key = key, .fingerprint = approver::Fingerprint(key.publicKey), .addedAt = now()};
  });
}
bool Features::ConfirmApprover(const std::string& nodeID) {
  return withState(*impl_, [&](Features::state& f) {
    auto k = f.approvers.find(nodeID);
    auto n = impl_->nodes.find(nodeID);
    if (k == f.approvers.end() || k->second.active() || n == impl_->nodes.end()) return false;
    if (f.userHasActiveLocked(impl_->nodes, n->second.info.peer.user, nodeID)) return false;
    k->second.confirmed = true;
    k->second.activeAt = now();
    return true;
  });
}
bool Features::DecideInDashboard(const std::string& requestID, bool allow, const std::string& person) {
  return withState(*impl_, [&](Features::state& f) {
    auto r = f.requests.find(requestID);
    if (r == f.requests.end() || r->second.state != "pending") return false;
    r->second.state = allow ? "approved" : "denied";
    r->second.decidedBy = person;
    r->second.decidedOn = "the dashboard";
    f.dropAskLocked(requestID);
    impl_->bumpLocked();
    return true;
  });
}

void Features::AddJob(const agents::Job& job) {
  withState(*impl_, [&](Features::state& f) { f.jobs[job.id] = job; });
}
std::map<std::string, agents::Result> Features::JobResults() const {
  return withState(*impl_, [](Features::state& f) { return f.jobResults; });
}
std::map<std::string, agents::LocalRequest> Features::Requests() const {
  return withState(*impl_, [](Features::state& f) { return f.requests; });
}
void Features::SetRemote(const std::string& remoteID, const std::string& nodeID) {
  withState(*impl_, [&](Features::state& f) { f.remotes[remoteID] = nodeID; });
}
void Features::AddWebClip(const std::string& id, drop::WebClip clip) {
  withState(*impl_, [&](Features::state& f) { f.clips[id] = std::move(clip); });
}
void Features::SetSessionAnswer(bool end, std::string reason) {
  withState(*impl_, [&](Features::state& f) { f.session = sessionAnswer{end, std::move(reason)}; });
}
void Features::SetAnswer(std::string method, std::string target, int status, std::string body) {
  withState(*impl_, [&](Features::state& f) { f.answers[method + " " + target] = {status, std::move(body)}; });
}
std::vector<FeatureCall> Features::Calls() const {
  return withState(*impl_, [](Features::state& f) { return f.calls; });
}

}  // namespace qm::coordtest
