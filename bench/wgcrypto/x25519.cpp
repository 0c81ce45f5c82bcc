// wgx25519: what the handshake's key exchanges cost. "Bare" is the least
// OpenSSL allows: both keys parsed once, one derive (one scalar
// multiplication) per exchange. "SharedSecretFromBytes" is an exchange
// from key bytes, "HeldKey" one with a key parsed once (as the device holds
// its own); "Initiation" is one initiation as the device sends it to a
// peer that never answers (the static-static exchange made and the peer's
// key parsed once before);
// "Handshake" is a whole initiation and response, both sides.
//
//   wgx25519 [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "internal/wg/crypto.h"
#include "internal/wg/noise.h"

namespace {

using namespace qm::wg;

void Bare(benchmark::State& state) {
  Key a = GeneratePrivateKey(), b = GeneratePrivateKey();
  Key bpub = PublicKey(b);
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), a.size());
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bpub.data(), bpub.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, theirs);
  Key out;
  for (auto _ : state) {
    std::size_t len = out.size();
    EVP_PKEY_derive(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
}
BENCHMARK(Bare);

void SharedSecretFromBytes(benchmark::State& state) {
  Key a = GeneratePrivateKey(), bpub = PublicKey(GeneratePrivateKey());
  for (auto _ : state) benchmark::DoNotOptimize(SharedSecret(a, bpub));
}
BENCHMARK(SharedSecretFromBytes);

void HeldKey(benchmark::State& state) {
  X25519Key a(GeneratePrivateKey());
  Key bpub = PublicKey(GeneratePrivateKey());
  for (auto _ : state) benchmark::DoNotOptimize(a.Shared(bpub));
}
BENCHMARK(HeldKey);

Identity identityOf(const Key& priv) {
  Identity id;
  id.priv = priv;
  id.pub = PublicKey(priv);
  id.set = true;
  id.key = std::make_shared<const X25519Key>(priv);
  return id;
}

void Initiation(benchmark::State& state) {
  Identity i = identityOf(GeneratePrivateKey());
  Key peer = PublicKey(GeneratePrivateKey());
  X25519Public peerKey(peer);
  Key ss = *i.Shared(peer);
  Timestamp ts{};
  std::uint8_t msg[InitiationSize];
  for (auto _ : state) {
    qm::wg::Handshake hs;
    if (!CreateInitiation(i, peer, ss, hs, 1, ts, msg, &peerKey)) state.SkipWithError("initiation failed");
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(Initiation);

void Handshake(benchmark::State& state) {
  Identity i = identityOf(GeneratePrivateKey()), r = identityOf(GeneratePrivateKey());
  Key ss = *SharedSecret(i.priv, r.pub), psk{};
  Timestamp ts{};
  std::uint8_t init[InitiationSize], resp[ResponseSize];
  for (auto _ : state) {
    qm::wg::Handshake hi, hr;
    (void)CreateInitiation(i, r.pub, ss, hi, 1, ts, init);
    auto c = ConsumeInitiation(r, init);
    hr.state = HandshakeState::InitiationConsumed;
    hr.hash = c->hash;
    hr.chainKey = c->chainKey;
    hr.remoteEphemeral = c->remoteEphemeral;
    hr.remoteIndex = c->senderIndex;
    (void)CreateResponse(r, c->remoteStatic, psk, hr, 2, resp);
    if (!ConsumeResponse(i, psk, hi, resp)) state.SkipWithError("response did not verify");
  }
}
BENCHMARK(Handshake);

}  // namespace

BENCHMARK_MAIN();
