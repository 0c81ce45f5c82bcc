#include "internal/lock/lock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/ed25519/ed25519.h"
#include "internal/jsonx/base64.h"

namespace qm::lock {
namespace {

PrivateKey newKey() {
  auto k = NewKey();
  EXPECT_TRUE(k) << k.error().message();
  return k.value_or(PrivateKey{});
}

Update signedBy(Update u, std::initializer_list<const PrivateKey*> keys) {
  for (const auto* k : keys) EXPECT_TRUE(Sign(u, *k));
  return u;
}

// A chain's actors: two keys, two secrets, and a genesis that trusts the
// first key.
struct Chain {
  PrivateKey a = newKey(), b = newKey(), c = newKey();
  std::string secret1 = NewSecret(), secret2 = NewSecret();
  Update genesis = signedBy(Genesis({KeyOf(a)}, {secret1, secret2}), {&a});

  Update change(std::string kind, std::vector<std::string> keys, const std::string& prev,
                std::initializer_list<const PrivateKey*> signers) const {
    Update u{.kind = std::move(kind), .keys = sortedSet(std::move(keys)), .prev = prev};
    return signedBy(std::move(u), signers);
  }
  Update disable(const std::string& prev, std::string secret) const {
    return Update{.kind = "disable", .prev = prev, .secret = std::move(secret)};
  }
};

std::string errorOf(const errors::Expected<State>& r) { return r ? "" : r.error().message(); }

TEST(LockKeyText, ParsesOnlyTheCanonicalForm) {
  PrivateKey k = newKey();
  std::string good = KeyOf(k);
  ASSERT_EQ(good.size(), 47u);
  auto pub = ParsePublic(good);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), k.begin() + 32));

  auto b64 = [](std::size_t n) { return jsonx::EncodeBase64(std::string(n, 'x')); };
  const std::string shouldBe = ": should be lk: and the base64 of 32 bytes";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"lk:", "lock key \"lk:\"" + shouldBe},
      {"lk:" + b64(31), "lock key \"lk:" + b64(31) + "\"" + shouldBe},
      {"lk:" + b64(33), "lock key \"lk:" + b64(33) + "\"" + shouldBe},
      {good.substr(0, good.size() - 1), "lock key \"" + good.substr(0, good.size() - 1) + "\"" + shouldBe},
      {good + " ", "lock key \"" + good + " \"" + shouldBe},
      {good.substr(3), "lock key \"" + good.substr(3) + "\": should start with lk:"},
      {"lk", "lock key \"lk\": should start with lk:"},
  };
  for (const auto& c : cases) {
    auto r = ParsePublic(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(LockSecrets, FormAndHash) {
  std::string s = NewSecret();
  EXPECT_EQ(s.size(), 52u);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }));
  EXPECT_NE(s, NewSecret());
  EXPECT_EQ(HashSecret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LockUpdate, BodiesAndIDs) {
  Chain ch;
  std::string ka = KeyOf(ch.a);
  EXPECT_EQ(Body(ch.genesis), std::string(kBodyPrefix) + "kind:genesis\nprev:\nkey:" + ka + "\n" + "disablement:" +
                                  ch.genesis.disablementHashes[0] + "\ndisablement:" +
                                  ch.genesis.disablementHashes[1] + "\n");
  EXPECT_EQ(kBodyPrefix.size(), 25u);
  EXPECT_EQ(kNodePrefix.size(), 23u);
  Update off = ch.disable(ID(ch.genesis), "S3CRET");
  EXPECT_EQ(Body(off), std::string(kBodyPrefix) + "kind:disable\nprev:" + ID(ch.genesis) + "\nsecret:S3CRET\n");

  // Two signers in either order: the same list and the same id; a second
  // signature by one key replaces its first; the id covers signatures.
  Update base{.kind = "add-key", .keys = {KeyOf(ch.c)}, .prev = ID(ch.genesis)};
  Update ab = signedBy(base, {&ch.a, &ch.b}), ba = signedBy(base, {&ch.b, &ch.a, &ch.b});
  EXPECT_EQ(ab.signatures, ba.signatures);
  EXPECT_EQ(ab.signatures.size(), 2u);
  EXPECT_TRUE(std::is_sorted(ab.signatures.begin(), ab.signatures.end(),
                             [](const Signature& x, const Signature& y) { return x.key < y.key; }));
  EXPECT_EQ(ID(ab), ID(ba));
  EXPECT_NE(ID(ab), ID(base));
  Update reversed = ab;
  std::reverse(reversed.signatures.begin(), reversed.signatures.end());
  EXPECT_EQ(ID(reversed), ID(ab));
}

TEST(LockUpdate, CheckNamesTheFirstFault) {
  Chain ch;
  std::string k1 = KeyOf(ch.a), k2 = KeyOf(ch.b);
  auto keys2 = sortedSet({k1, k2});
  std::string prev = ID(ch.genesis), hash = HashSecret("x");
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(KeyOf(newKey()));
  many = sortedSet(many);
  std::vector<std::string> nineHashes;
  for (int i = 0; i < 9; ++i) nineHashes.push_back(HashSecret(std::to_string(i)));
  nineHashes = sortedSet(nineHashes);
  struct Case {
    Update u;
    std::string error;
  };
  const Case cases[] = {
      {{.kind = "add-key", .keys = {k1}, .prev = "ABC"}, "prev should be 64 hex digits"},
      {{.kind = "add-key", .keys = {keys2[1], keys2[0]}, .prev = prev}, "keys should be sorted, without repeats"},
      {{.kind = "nonsense", .keys = {k1, k1}}, "keys should be sorted, without repeats"},
      {{.kind = "genesis", .keys = {k1}, .disablementHashes = {hash, hash}},
       "disablement hashes should be sorted, without repeats"},
      {{.kind = "add-key", .keys = {"lk:AAAA"}, .prev = prev},
       "lock key \"lk:AAAA\": should be lk: and the base64 of 32 bytes"},
      {{.kind = "genesis", .keys = {k1}, .disablementHashes = {"ABCD"}}, "disablement hashes should be 64 hex digits"},
      {{.kind = "add-key", .keys = many, .prev = prev}, "at most 32 keys"},
      {{.kind = "add-key", .keys = {k1}}, "add-key needs prev"},
      {{.kind = "remove-key", .prev = prev}, "remove-key needs at least one key"},
      {{.kind = "add-key", .keys = {k1}, .disablementHashes = {hash}, .prev = prev},
       "only genesis holds disablement hashes"},
      {{.kind = "disable", .secret = "s"}, "disable needs prev"},
      {{.kind = "disable", .keys = {k1}, .prev = prev, .secret = "s"}, "disable holds only its secret"},
      {{.kind = "disable", .prev = prev, .secret = "s\n"}, "disable needs the secret"},
      {{.kind = "disable", .prev = prev, .secret = std::string(129, 's')}, "disable needs the secret"},
      {{.kind = "disable", .prev = prev}, "disable needs the secret"},
      {{.kind = "genesis", .keys = {k1}, .disablementHashes = {hash}, .prev = prev},
       "genesis comes first: it has no prev"},
      {{.kind = "genesis", .disablementHashes = {hash}}, "genesis needs at least one key"},
      {{.kind = "genesis", .keys = {k1}}, "genesis needs 1 to 8 disablement hashes"},
      {{.kind = "genesis", .keys = {k1}, .disablementHashes = nineHashes}, "genesis needs 1 to 8 disablement hashes"},
      {{.kind = "rename", .prev = prev}, "unknown kind \"rename\""},
      {{.kind = "add-key", .keys = {k1}, .prev = prev, .secret = "s"}, "only disable holds a secret"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.u);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(Check(ch.genesis));
}

TEST(LockChain, ApplyMovesTheChainOrRefuses) {
  Chain ch;
  std::string ka = KeyOf(ch.a), kb = KeyOf(ch.b), kc = KeyOf(ch.c);
  auto on = Verify({ch.genesis});
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->Enabled());
  EXPECT_TRUE(on->Trusts(ka));
  EXPECT_FALSE(on->Trusts(kb));
  EXPECT_EQ(on->head, ID(ch.genesis));
  const std::string head = on->head;

  Update tampered = ch.change("add-key", {kb}, head, {&ch.a});
  tampered.keys = {kc};
  Update twice = ch.change("add-key", {kb}, head, {&ch.a});
  twice.signatures.push_back(twice.signatures[0]);
  Update pair = signedBy(Genesis({ka, kb}, {"s"}), {&ch.a});

  struct Case {
    std::string name;
    State from;
    Update u;
    std::string error;
  };
  const Case cases[] = {
      {"genesis while on", *on, signedBy(Genesis({kb}, {"s"}), {&ch.b}),
       "lock is already on: a new genesis needs a disable first"},
      {"genesis signed by a stranger", {}, signedBy(Genesis({ka}, {"s"}), {&ch.a, &ch.b}),
       "signed by " + kb + ", which isn't trusted"},
      {"change while off", {}, ch.change("add-key", {kb}, head, {&ch.a}), "lock is off: the chain starts with a genesis"},
      {"wrong prev", *on, ch.change("add-key", {kb}, std::string(64, '0'), {&ch.a}),
       "this update doesn't follow the latest one (wrong prev)"},
      {"untrusted signer", *on, ch.change("add-key", {kc}, head, {&ch.b}), "signed by " + kb + ", which isn't trusted"},
      {"no signature", *on, ch.change("add-key", {kb}, head, {}), "add-key must be signed by a trusted key"},
      {"tampered after signing", *on, tampered, "the signature by " + ka + " doesn't match"},
      {"signed twice", *on, twice, ka + " signed twice"},
      {"already trusted", *on, ch.change("add-key", {ka}, head, {&ch.a}), ka + " is already trusted"},
      {"remove an untrusted key", *on, ch.change("remove-key", {kb}, head, {&ch.a}), kb + " isn't trusted"},
      {"remove every key", *on, ch.change("remove-key", {ka}, head, {&ch.a}),
       "at least one key must stay trusted; to stop using device signing, disable it"},
      {"wrong secret", *on, ch.disable(head, "WRONG"), "that isn't one of this workspace's disablement secrets"},
  };
  for (const auto& c : cases) {
    auto r = c.from.Apply(c.u);
    EXPECT_EQ(errorOf(r), c.error) << c.name;
  }
  // The genesis that misses a signer names the one that didn't sign.
  auto missing = State{}.Apply(pair);
  EXPECT_EQ(errorOf(missing), "genesis must be signed by every key it lists; " + kb + " didn't");

  // Adding to 33 trusted keys.
  State full = *on;
  for (int i = 0; i < 31; ++i) full.keys.push_back(KeyOf(newKey()));
  full.keys = sortedSet(full.keys);
  EXPECT_EQ(errorOf(full.Apply(ch.change("add-key", {kb, kc}, head, {&ch.a}))), "at most 32 trusted keys");

  // Add, remove, disable (no signature needed), then a new genesis with new
  // keys and secrets.
  Update add = ch.change("add-key", {kb, kc}, head, {&ch.a});
  auto added = on->Apply(add);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->keys, sortedSet({ka, kb, kc}));
  Update remove = ch.change("remove-key", {ka}, ID(add), {&ch.b});
  auto removed = added->Apply(remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->keys, sortedSet({kb, kc}));
  EXPECT_EQ(removed->disablementHashes, ch.genesis.disablementHashes);
  auto off = removed->Apply(ch.disable(ID(remove), ch.secret2));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->disabled);
  EXPECT_FALSE(off->Enabled());
  EXPECT_FALSE(off->Trusts(kb));
  EXPECT_TRUE(off->keys.empty() && off->disablementHashes.empty());
  auto again = off->Apply(signedBy(Genesis({kc}, {"new"}), {&ch.c}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keys, std::vector<std::string>{kc});
  EXPECT_EQ(again->disablementHashes, std::vector<std::string>{HashSecret("new")});
}

TEST(LockChain, VerifyReplaysAndRefusesReorderedReplayedAndTamperedChains) {
  Chain ch;
  std::string kb = KeyOf(ch.b), kc = KeyOf(ch.c);
  Update add = ch.change("add-key", {kb}, ID(ch.genesis), {&ch.a});
  Update add2 = ch.change("add-key", {kc}, ID(add), {&ch.b});
  Update off = ch.disable(ID(add2), ch.secret1);
  std::vector<Update> chain = {ch.genesis, add, add2, off};

  EXPECT_EQ(errorOf(Verify({})), "");
  EXPECT_EQ(Verify({}).value_or(State{.head = "x"}), State{});
  auto s = Verify({ch.genesis, add, add2});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->keys, sortedSet({KeyOf(ch.a), kb, kc}));
  EXPECT_EQ(s->head, ID(add2));
  auto all = Verify(chain);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->disabled);

  Update tampered = add2;
  tampered.keys = {KeyOf(ch.a)};
  const std::string wrongPrev = "this update doesn't follow the latest one (wrong prev)";
  struct Case {
    std::string name;
    std::vector<Update> chain;
    std::string error;
  };
  const Case cases[] = {
      {"reordered", {ch.genesis, add2, add}, "update 2 (add-key): " + wrongPrev},
      {"replayed", {ch.genesis, add, add, add2}, "update 3 (add-key): " + wrongPrev},
      {"third with a wrong prev", {ch.genesis, add, ch.change("add-key", {kc}, ID(ch.genesis), {&ch.a})},
       "update 3 (add-key): " + wrongPrev},
      {"tampered", {ch.genesis, add, tampered}, "update 3 (add-key): the signature by " + kb + " doesn't match"},
      {"no genesis first", {add, ch.genesis}, "a chain starts with a genesis"},
      {"wrong secret", {ch.genesis, ch.disable(ID(ch.genesis), "nope")},
       "update 2 (disable): that isn't one of this workspace's disablement secrets"},
      {"too long", std::vector<Update>(1001, ch.genesis), "a chain holds at most 1000 updates"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(Verify(c.chain)), c.error) << c.name;

  // The refusal stays inspectable through the wrapping.
  auto r = Verify({ch.genesis, add2});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), wrongPrev);
}

TEST(LockNodes, SignaturesBindKeyAndIDAndFollowTrust) {
  Chain ch;
  const std::string nodeKey = "mKkZ2m0vZ4rEmfNq4Gy1v3M1ItXHcG7P7Gw0fQqG0Ug=", nodeID = "n17";
  auto sig = SignNode(ch.a, nodeKey, nodeID);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->key, KeyOf(ch.a));
  EXPECT_EQ(sig->sig.size(), 88u);
  EXPECT_TRUE(CheckNodeSig(sig->key, sig->sig, nodeKey, nodeID));
  EXPECT_FALSE(CheckNodeSig(sig->key, sig->sig, nodeKey, "n18"));
  EXPECT_FALSE(CheckNodeSig(KeyOf(ch.b), sig->sig, nodeKey, nodeID));
  EXPECT_FALSE(CheckNodeSig(sig->key, "not base64!", nodeKey, nodeID));
  EXPECT_FALSE(CheckNodeSig("lk:nope", sig->sig, nodeKey, nodeID));

  // The signed bytes: the prefix, the node key text and the node id, with
  // nothing between them.
  auto pub = ParsePublic(sig->key);
  auto raw = jsonx::DecodeBase64(sig->sig);
  ASSERT_TRUE(pub && raw);
  EXPECT_TRUE(ed25519::Verify(*pub, *raw, "quillmere lock node v1:" + nodeKey + nodeID));

  // A node key is a key's text, so the id always begins at the same place:
  // characters moved between the two make no other machine with the same
  // bytes.
  for (std::string_view bad : {"mKkZ2m0vZ4rEmfNq4Gy1v3M1ItXHcG7P7Gw0fQqG0Ug", "mKkZ2m0vZ4rEmfNq4Gy1v3M1ItXHcG7P7Gw0fQqG0Ug=n",
                               "", "AB"}) {
    EXPECT_FALSE(SignNode(ch.a, bad, "17")) << bad;
  }
  EXPECT_FALSE(CheckNodeSig(sig->key, sig->sig, nodeKey + "n", "17"));
  EXPECT_FALSE(CheckNodeSig(sig->key, sig->sig, nodeKey.substr(0, 43), "=n17"));

  // Trust follows the chain: no signature, a chain that is off, a key that
  // a later update removed.
  Update add = ch.change("add-key", {KeyOf(ch.b)}, ID(ch.genesis), {&ch.a});
  Update remove = ch.change("remove-key", {KeyOf(ch.a)}, ID(add), {&ch.b});
  auto before = Verify({ch.genesis, add});
  auto after = Verify({ch.genesis, add, remove});
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(before->VerifyNode(*sig, nodeKey, nodeID));
  EXPECT_FALSE(before->VerifyNode(std::nullopt, nodeKey, nodeID));
  EXPECT_FALSE(State{}.VerifyNode(*sig, nodeKey, nodeID));
  EXPECT_FALSE(after->VerifyNode(*sig, nodeKey, nodeID));
  auto byB = SignNode(ch.b, nodeKey, nodeID);
  ASSERT_TRUE(byB);
  EXPECT_TRUE(after->VerifyNode(*byB, nodeKey, nodeID));
}

}  // namespace
}  // namespace qm::lock
