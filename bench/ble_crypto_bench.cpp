// The link cipher and the data-key derivation: every envelope to and from a paired phone is
// sealed or opened once; the key is derived once per link.
#include <benchmark/benchmark.h>

#include <vector>

#include "ble/ble_crypto.h"
#include "ble/pairing.h"

namespace {

using nimbet::ble::DataKey;

DataKey bench_key() {
  DataKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  return k;
}

void BM_SealPayload(benchmark::State& state) {
  const DataKey key = bench_key();
  const std::vector<uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(nimbet::ble::seal_payload(key, payload));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealPayload)->Arg(509)->Arg(3072);

void BM_OpenSealed(benchmark::State& state) {
  const DataKey key = bench_key();
  const std::vector<uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  const auto sealed = *nimbet::ble::seal_payload(key, payload);
  for (auto _ : state) benchmark::DoNotOptimize(nimbet::ble::open_sealed(key, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSealed)->Arg(509)->Arg(3072);

void BM_DeriveDataKey(benchmark::State& state) {
  nimbet::ble::Secret secret;
  secret.fill(0x42);
  for (auto _ : state) benchmark::DoNotOptimize(nimbet::ble::derive_data_key(secret));
}
BENCHMARK(BM_DeriveDataKey);

}  // namespace
