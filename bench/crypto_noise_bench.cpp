// links: zor_wire zor_crypto
//
// One complete Noise NKpsk0 handshake (both sides, both messages, session
// keys on both sides) against the X25519 work it cannot avoid: two
// ephemeral keypairs (base-point multiplications) and the four DH results
// (es and ee on each side). The responder's static public key is part of
// its keypair, made once, not per handshake.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>

#include "wire/session_keys.h"

namespace {

using namespace zor;

void handshake_noise(benchmark::State& state) {
  const auto server = crypto::StaticKeypair::generate();
  crypto::Key32 psk;
  psk.data()[0] = 1;
  for (auto _ : state) {
    auto i = wire::NoiseHandshake::initiator(psk, server.public_key, {});
    auto r = wire::NoiseHandshake::responder(psk, server, {});
    auto m1 = i.write_message({});
    (void)r.read_message(*m1);
    auto m2 = r.write_message({});
    (void)i.read_message(*m2);
    auto ki = std::move(i).into_session_keys();
    auto kr = std::move(r).into_session_keys();
    benchmark::DoNotOptimize(ki->session_id + kr->session_id);
  }
}

void handshake_x25519(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  std::array<uint8_t, 32> a{}, b{}, s{}, pa{}, pb{}, ps{}, out{};
  randombytes_buf(a.data(), 32);
  randombytes_buf(b.data(), 32);
  randombytes_buf(s.data(), 32);
  crypto_scalarmult_base(ps.data(), s.data());  // responder static public, made once
  for (auto _ : state) {
    crypto_scalarmult_base(pa.data(), a.data());  // initiator ephemeral
    crypto_scalarmult_base(pb.data(), b.data());  // responder ephemeral
    int rc = crypto_scalarmult(out.data(), a.data(), ps.data());  // es, initiator
    rc |= crypto_scalarmult(out.data(), s.data(), pa.data());     // es, responder
    rc |= crypto_scalarmult(out.data(), b.data(), pa.data());     // ee, responder
    rc |= crypto_scalarmult(out.data(), a.data(), pb.data());     // ee, initiator
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(handshake_noise);
BENCHMARK(handshake_x25519);

BENCHMARK_MAIN();
