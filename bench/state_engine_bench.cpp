// Per-event cost of StateEngine::ingest on a table of 1,000 sessions, dominated by the
// expiry pass: fresh entries are only aged, entries older than 10 minutes are probed.
#include <benchmark/benchmark.h>

#include "core/clock.h"
#include "state/state_engine.h"

namespace ns = nimbet::state;

namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

// Answers at once, as a warm process table would.
class InstantProbe final : public ns::SessionProbe {
 public:
  bool process_alive(uint32_t) override { return true; }
  bool wsl_pid_alive(uint32_t) override { return true; }
  std::vector<uint32_t> pid_chain(uint32_t pid) override { return {pid, 2, 1}; }
  std::vector<std::string> title_hints(const std::optional<std::string>&, std::string_view) override {
    return {"proj", "Claude Code", "Claude"};
  }
  ns::ForegroundMatch foreground_matches_session(const std::vector<uint32_t>&,
                                                 const std::vector<std::string>&) override {
    return {false, std::nullopt};
  }
  std::optional<ns::TerminalAppMatch> resolve_terminal_app(uint32_t) override { return ns::TerminalAppMatch{"kitty", 2}; }
  std::string terminal_resolve_diagnostic(uint32_t) override { return ""; }
};

ns::RawHookEvent event(std::string session_id, std::optional<uint32_t> pid) {
  ns::RawHookEvent e;
  e.source = "claude";
  e.event = "PreToolUse";
  e.session_id = std::move(session_id);
  e.tool_name = "Bash";
  e.cwd = "C:\\work\\proj";
  e.pid = pid;
  return e;
}

// 1,000 sessions of age `age_ms` (each with a pid, so aged ones are probed), then events on one key.
void run(benchmark::State& state, int64_t age_ms, bool with_pid) {
  nimbet::ManualClock clock{kT0};
  ns::StateEngine engine(clock, std::make_unique<InstantProbe>());
  for (int i = 0; i < 1000; ++i) engine.ingest(event("s" + std::to_string(i), 1000 + i));
  clock.set_wall_ms(kT0 + age_ms);
  const auto hot = event("hot", with_pid ? std::optional<uint32_t>(77) : std::nullopt);
  for (auto _ : state) engine.ingest(hot);
  state.counters["entries"] = static_cast<double>(engine.live_sessions().size());
}

void BM_IngestFreshTable(benchmark::State& state) { run(state, 1000, false); }
void BM_IngestAgedTable(benchmark::State& state) { run(state, 700'000, false); }
void BM_IngestAgedTableWithPid(benchmark::State& state) { run(state, 700'000, true); }

void BM_StatusResponse(benchmark::State& state) {
  nimbet::ManualClock clock{kT0};
  ns::StateEngine engine(clock, std::make_unique<InstantProbe>());
  for (int i = 0; i < 1000; ++i) engine.ingest(event("s" + std::to_string(i), 1000 + i));
  for (auto _ : state) benchmark::DoNotOptimize(ns::status_response_text(engine.status_response(false, 0)));
}

}  // namespace

BENCHMARK(BM_IngestFreshTable);
BENCHMARK(BM_IngestAgedTable);
BENCHMARK(BM_IngestAgedTableWithPid);
BENCHMARK(BM_StatusResponse);
