// Encoding and decoding one relay Frame that carries a full-size (3072-byte) envelope.
#include <benchmark/benchmark.h>

#include "relay/relay_frame.h"

namespace {

// Both benchmarks use this frame, and their byte rates repeat its envelope size: a change of 3072
// here has to be made there too.
nimbet::relay::Frame sample() {
  nimbet::relay::Frame f;
  f.envelope.assign(3072, '\x42');
  f.push_class = 1;
  return f;
}

void BM_RelayFrameEncode(benchmark::State& state) {
  const auto f = sample();
  for (auto _ : state) benchmark::DoNotOptimize(nimbet::relay::encode_frame(f));
  state.SetBytesProcessed(state.iterations() * 3072);
}
BENCHMARK(BM_RelayFrameEncode);

void BM_RelayFrameDecode(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed; the rate counts envelope bytes, not
  // the frame's own.
  const auto wire = nimbet::relay::encode_frame(sample());
  for (auto _ : state) benchmark::DoNotOptimize(nimbet::relay::decode_frame(wire));
  state.SetBytesProcessed(state.iterations() * 3072);
}
BENCHMARK(BM_RelayFrameDecode);

}  // namespace
