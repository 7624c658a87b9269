#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "state/session_history.h"

namespace fs = std::filesystem;
using namespace nimbet::state;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "nimbet-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A realistic turn: a prompt and a reply of about 1 KB.
nlohmann::json payload(int64_t n) {
  return nlohmann::json{{"session_id", "4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f60"},
                        {"last_user_message", "please run the tests again and fix what fails, turn " + std::to_string(n)},
                        {"last_user_message_id", "u-" + std::to_string(n)},
                        {"transcript_message_text", std::string(1000, 'r') + std::to_string(n)},
                        {"transcript_message_id", "a-" + std::to_string(n)},
                        {"transcript_message_role", "assistant"},
                        {"turn_start", true}};
}

void fill(SessionHistory& h, int64_t& n) {
  while (session_history_messages(h, "4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f60", 1000).size() < 500) {
    session_history_append(h, payload(n), n * 10);
    ++n;
  }
}

}  // namespace

// One hook event with a new prompt and reply into a full session: the ring changes and the
// file of 500 messages is rewritten atomically (temporary file, fsync, rename).
static void BM_HistoryAppendToFullSession(benchmark::State& state) {
  TempFolder dir;
  SessionHistory h(dir.path, kSessionHistoryLimit);
  int64_t n = 0;
  fill(h, n);
  for (auto _ : state) {
    session_history_append(h, payload(n), n * 10);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryAppendToFullSession)->Unit(benchmark::kMicrosecond);

// The same event again: recognised as a repeat, nothing written.
static void BM_HistoryAppendRepeat(benchmark::State& state) {
  TempFolder dir;
  SessionHistory h(dir.path, kSessionHistoryLimit);
  int64_t n = 0;
  fill(h, n);
  auto same = payload(n - 1);
  same["turn_start"] = false;
  for (auto _ : state) session_history_append(h, same, n * 10);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryAppendRepeat)->Unit(benchmark::kMicrosecond);

// What a reconnecting phone asks for: the 100 messages after a time.
static void BM_HistoryAfter100(benchmark::State& state) {
  TempFolder dir;
  SessionHistory h(dir.path, kSessionHistoryLimit);
  int64_t n = 0;
  fill(h, n);
  for (auto _ : state) {
    auto r = session_history_after(h, "4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f60", 10, 100);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HistoryAfter100)->Unit(benchmark::kMicrosecond);
