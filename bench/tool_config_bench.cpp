#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "tools/tool_config.h"

// canonical_tool_id runs for every hook event and permission request.
static void BM_CanonicalToolIdTypicalSources(benchmark::State& state) {
  static constexpr std::array<std::string_view, 8> kSources = {
      "claude-code", "codex", "cursor", "copilot", "opencode", "kilo", "pi", "hermes"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto id = nimbet::tools::canonical_tool_id(kSources[i++ % kSources.size()]);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CanonicalToolIdTypicalSources);

// The last test in the order, and an unknown name that runs all seventeen.
static void BM_CanonicalToolIdWorstAscii(benchmark::State& state) {
  for (auto _ : state) {
    auto id = nimbet::tools::canonical_tool_id("Some-Unknown-Agent-Wrapper");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CanonicalToolIdWorstAscii);

// A name outside ASCII takes the full Unicode lower-casing.
static void BM_CanonicalToolIdNonAscii(benchmark::State& state) {
  for (auto _ : state) {
    auto id = nimbet::tools::canonical_tool_id("Claude Code — 工作区");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CanonicalToolIdNonAscii);
