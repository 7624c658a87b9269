// Load on the local server: a real `nimbet --headless` (data folders in a temporary folder,
// standard output and error to /dev/null) takes 100,000 hook events on POST /state from 16
// parallel clients, one connection per event with "Connection: close" as the hook program
// sends them. The events come from 3 tools and 8 sessions, turn after turn: a prompt, four
// tool calls (PreToolUse and PostToolUse sharing a unique tool_use_id, with tool inputs),
// and a Stop with a reply of 1-4 KB; half of the events name a fixture transcript.
//
// With an argument of N > 0, N idle connections that sent half a request head are opened
// first and held through the load (a leaked plugin, a hung hook), as Arg(1000) does.
//
// Reports events per second, the latency percentiles of one event (connect to close), and
// the server's VmRSS at the start, after 10,000 and 50,000 events and at the end: from 10,000
// on it must stay flat apart from allocator noise and the session history filling its
// bounded cache (16 sessions of at most 500 messages).
//
//   cmake --build build --target nimbet_bench && build/bin/nimbet_bench --benchmark_filter=StateIntake
// NIMBET_BENCH_EVENTS overrides the number of events; NIMBET_BIN the program to start;
// MALLOC_ARENA_MAX is passed on to the server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "intake_load.h"

namespace {

using namespace nimbet::bench;

constexpr int kClients = 16;

void BM_StateIntakeLoad(benchmark::State& state) {
  const uint64_t total = std::getenv("NIMBET_BENCH_EVENTS") ? std::strtoull(std::getenv("NIMBET_BENCH_EVENTS"), nullptr, 10)
                                                            : 100'000;
  char tmpl[] = "/tmp/nimbet-load-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::vector<Session> sessions = make_sessions(root);

  for (auto _ : state) {
    RunningNimbet nimbet(root);
    if (!nimbet.up()) {
      state.SkipWithError("nimbet --headless did not start listening on 127.0.0.1:7337");
      break;
    }
    const long rss_start = vm_rss_kb(nimbet.pid());
    std::vector<int> idle;
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (const int fd = half_sent_connection(); fd >= 0) idle.push_back(fd);
    }
    std::atomic<long> rss_10k{-1}, rss_50k{-1};
    std::vector<double> latency_ms(total, 0.0);
    std::atomic<uint64_t> next{0}, done{0}, failed{0}, deduped{0};
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (uint64_t i = next++; i < total; i = next++) {
          const std::string request = event_body(sessions, i);
          const auto t0 = Clock::now();
          auto reply = exchange(request);
          latency_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!reply || reply->rfind("HTTP/1.1 200", 0) != 0) failed++;
          else if (reply->find(R"({"status":"deduped"})") != std::string::npos) deduped++;
          const uint64_t n = ++done;
          if (n == 10'000) rss_10k = vm_rss_kb(nimbet.pid());
          if (n == 50'000) rss_50k = vm_rss_kb(nimbet.pid());
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long rss_end = vm_rss_kb(nimbet.pid());
    for (int fd : idle) ::close(fd);
    state.SetIterationTime(seconds);

    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](double p) { return latency_ms[std::min<std::size_t>(latency_ms.size() - 1, p * latency_ms.size())]; };
    state.counters["events"] = static_cast<double>(total);
    state.counters["events_per_s"] = total / seconds;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p90_ms"] = pct(0.90);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["p99.9_ms"] = pct(0.999);
    state.counters["rss_start_kb"] = static_cast<double>(rss_start);
    state.counters["rss_10k_kb"] = static_cast<double>(rss_10k.load());
    state.counters["rss_50k_kb"] = static_cast<double>(rss_50k.load());
    state.counters["rss_end_kb"] = static_cast<double>(rss_end);
    state.counters["deduped"] = static_cast<double>(deduped.load());
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["idle_connections"] = static_cast<double>(idle.size());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_StateIntakeLoad)->Arg(0)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
