#include "internal/client/lockactions.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/client/api.h"
#include "internal/client/lock.h"
#include "internal/client/records/state.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::client {

namespace {

using version::kProgramName;

// A private key that is wiped when it goes.
struct heldKey {
  lock::PrivateKey key{};
  ~heldKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct fetched {
  NodeAPI node;
  LockView view;
};

errors::Expected<fetched> getLock(const task::Context& ctx, const std::string& dir) {
  auto node = nodeAPI(dir);
  if (!node) return std::unexpected(node.error());
  fetched f{std::move(*node), {}};
  if (auto r = f.node.api.get(ctx, "/machine/lock", f.node.token, f.view); !r) return std::unexpected(r.error());
  return f;
}

// The chain this node stands on: its own when it has accepted one, else the
// coordinator's, verified here.
errors::Expected<lock::State> lockBase(const std::string& dir, const LockView& view) {
  auto own = loadLockChain(dir);
  if (!own) return std::unexpected(own.error());
  if (!own->st.head.empty()) return own->st;
  if (!view.updates.empty()) return lock::Verify(view.updates);
  return lock::State{};
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first machine whose id is the name, or whose name is it in any case.
errors::Expected<const LockMachine*> findMachine(const LockView& view, const std::string& name) {
  for (const auto& m : view.machines) {
    if (m.id == name || sameName(m.name, name)) return &m;
  }
  return errors::Fail("no device {} in this workspace (`{} lock status` lists them)", text::Quote(name), kProgramName);
}

errors::Expected<void> signMachine(const task::Context& ctx, const NodeAPI& node, const lock::PrivateKey& key,
                                   const LockMachine& m) {
  auto sig = lock::SignNode(key, m.nodeKey, m.id);
  if (!sig) return std::unexpected(sig.error());
  return node.api.post(ctx, "/machine/lock/sign", node.token, LockSignRequest{m.id, *sig});
}

errors::Expected<void> postUpdate(const task::Context& ctx, const NodeAPI& node, const Update& u) {
  return node.api.post(ctx, "/machine/lock/update", node.token, LockUpdateRequest{u});
}

errors::Expected<void> parseKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (auto p = lock::ParsePublic(k); !p) return std::unexpected(p.error());
  }
  return {};
}

// What a device needs to change the chain or sign machines: signing on, a
// chain here that is the coordinator's newest, and a key that chain trusts.
struct trusted {
  fetched f;
  lock::State base;
  heldKey key;
};

errors::Expected<void> trustedHere(const task::Context& ctx, const std::string& dir, trusted& t) {
  auto f = getLock(ctx, dir);
  if (!f) return std::unexpected(f.error());
  t.f = std::move(*f);
  if (!t.f.view.enabled) {
    return errors::Fail("device signing is off in this workspace; turn it on with `{} lock init`", kProgramName);
  }
  auto base = lockBase(dir, t.f.view);
  if (!base) return std::unexpected(base.error());
  t.base = std::move(*base);
  if (t.base.head != t.f.view.head) {
    return errors::Fail("this device hasn't caught up with the workspace's latest device signing change; try again in "
                        "a few seconds (`{} status` shows when it refused one)",
                        kProgramName);
  }
  auto key = LockKey(dir);
  if (!key) return std::unexpected(key.error());
  t.key.key = *key;
  OPENSSL_cleanse(key->data(), key->size());
  if (!t.base.Trusts(lock::KeyOf(t.key.key))) {
    return errors::Fail("this device's lock key isn't trusted; run this on a trusted device, or add this one there "
                        "with `{} lock add {}`",
                        kProgramName, lock::KeyOf(t.key.key));
  }
  return {};
}

}  // namespace

errors::Expected<LockStatus> GetLock(const task::Context& ctx, const std::string& dir) {
  auto f = getLock(ctx, dir);
  if (!f) return std::unexpected(f.error());
  const LockView& v = f->view;
  LockStatus s{.enabled = v.enabled,
               .disabled = v.disabled,
               .head = v.head,
               .trusted = v.trusted,
               .machines = v.machines,
               .waiting = v.waiting,
               .minVersion = v.minVersion};
  heldKey key;
  auto k = LockKey(dir);
  if (!k) return std::unexpected(k.error());
  key.key = *k;
  OPENSSL_cleanse(k->data(), k->size());
  s.key = lock::KeyOf(key.key);
  auto base = lockBase(dir, v);
  if (!base) return std::unexpected(base.error());
  s.keyTrusted = base->Trusts(s.key);
  s.behind = base->head != v.head;
  if (auto st = LoadState(dir); st.exists && !st.error) {
    s.selfId = st.value.nodeId;
    s.selfName = st.value.name;
  }
  for (const auto& m : v.machines) {
    if (!s.selfId.empty() && m.id == s.selfId) {
      s.selfSigned = !m.signedBy.empty() && base->Trusts(m.signedBy);
      break;
    }
  }
  return s;
}

LockOutcome LockInit(const task::Context& ctx, const std::string& dir, const std::vector<std::string>& keys,
                     const std::vector<std::string>& machines) {
  LockOutcome out;
  auto fail = [&out](errors::Error e) {
    out.error = std::move(e);
    return out;
  };
  if (auto p = parseKeys(keys); !p) return fail(p.error());
  auto f = getLock(ctx, dir);
  if (!f) return fail(f.error());
  if (f->view.enabled) return fail(errors::Errorf("device signing is already on in this workspace"));
  // The machines to sign, as the person chose them, all found before
  // anything changes.
  std::vector<const LockMachine*> chosen;
  for (const auto& name : machines) {
    auto m = findMachine(f->view, name);
    if (!m) return fail(m.error());
    if (std::find(chosen.begin(), chosen.end(), *m) == chosen.end()) chosen.push_back(*m);
  }
  heldKey key;
  auto k = LockKey(dir);
  if (!k) return fail(k.error());
  key.key = *k;
  OPENSSL_cleanse(k->data(), k->size());
  const std::string own = lock::KeyOf(key.key);

  std::vector<std::string> secrets = {lock::NewSecret(), lock::NewSecret()};
  Update genesis = lock::Genesis({own}, secrets);
  if (auto s = lock::Sign(genesis, key.key); !s) return fail(s.error());
  if (auto r = postUpdate(ctx, f->node, genesis); !r) return fail(r.error());
  out.secrets = std::move(secrets);

  std::vector<std::string> others;
  for (const auto& k2 : keys) {
    if (k2 != own) others.push_back(k2);
  }
  others = lock::sortedSet(std::move(others));
  if (!others.empty()) {
    Update add{.kind = "add-key", .keys = others, .prev = lock::ID(genesis)};
    auto r = lock::Sign(add, key.key);
    if (r) r = postUpdate(ctx, f->node, add);
    if (!r) {
      return fail(errors::Wrapf(r.error(),
                                "device signing is on, but adding the other keys failed (run `{} lock add` for them): {}",
                                kProgramName, r.error()));
    }
  }
  for (const LockMachine* m : chosen) {
    if (auto r = signMachine(ctx, f->node, key.key, *m); !r) {
      return fail(errors::Wrapf(r.error(), "signing {}: {}", m->name, r.error()));
    }
    out.names.push_back(m->name);
  }
  return out;
}

errors::Expected<std::vector<std::string>> LockChangeKeys(const task::Context& ctx, const std::string& dir,
                                                          const std::vector<std::string>& keys, bool remove) {
  if (keys.empty()) return errors::Fail("name at least one lock key (lk:...)");
  if (auto p = parseKeys(keys); !p) return std::unexpected(p.error());
  trusted t;
  if (auto r = trustedHere(ctx, dir, t); !r) return std::unexpected(r.error());
  Update u{.kind = remove ? "remove-key" : "add-key", .keys = lock::sortedSet(keys), .prev = t.base.head};
  if (auto s = lock::Sign(u, t.key.key); !s) return std::unexpected(s.error());
  if (auto next = t.base.Apply(u); !next) return std::unexpected(next.error());
  if (auto r = postUpdate(ctx, t.f.node, u); !r) return std::unexpected(r.error());
  std::vector<std::string> names;
  if (remove) {
    for (const auto& m : t.f.view.machines) {
      if (std::find(u.keys.begin(), u.keys.end(), m.signedBy) != u.keys.end()) names.push_back(m.name);
    }
  }
  return names;
}

LockOutcome LockSign(const task::Context& ctx, const std::string& dir, const std::vector<std::string>& machines) {
  LockOutcome out;
  if (machines.empty()) {
    out.error = errors::Errorf("name the device to sign");
    return out;
  }
  trusted t;
  if (auto r = trustedHere(ctx, dir, t); !r) {
    out.error = r.error();
    return out;
  }
  for (const auto& name : machines) {
    auto m = findMachine(t.f.view, name);
    if (!m) {
      out.error = m.error();
      return out;
    }
    if (auto r = signMachine(ctx, t.f.node, t.key.key, **m); !r) {
      out.error = errors::Wrapf(r.error(), "signing {}: {}", (*m)->name, r.error());
      return out;
    }
    out.names.push_back((*m)->name);
  }
  return out;
}

errors::Expected<void> LockDisable(const task::Context& ctx, const std::string& dir, const std::string& secret) {
  std::string trimmed(text::TrimSpace(secret));
  auto f = getLock(ctx, dir);
  if (!f) return std::unexpected(f.error());
  if (!f->view.enabled) return errors::Fail("device signing is already off in this workspace");
  auto st = lock::Verify(f->view.updates);
  if (!st) return std::unexpected(st.error());
  Update u{.kind = "disable", .prev = st->head, .secret = trimmed};
  if (auto next = st->Apply(u); !next) return std::unexpected(next.error());
  return postUpdate(ctx, f->node, u);
}

}  // namespace qm::client
