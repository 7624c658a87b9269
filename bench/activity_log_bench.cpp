// The logs view pays one history read per page, on an app.log of up to 10 MiB; every part
// of the program pays one append per activity entry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/activity_log.h"

namespace fs = std::filesystem;
using namespace nimbet::app;

namespace {

// mkdtemp replaces the six X characters inside the buffer, so the template is a mutable string and
// the same string is returned as the finished path. The caller owns the directory and removes it
// when the run ends.
fs::path scratch_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("nimbet-bench-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// About 10 MiB of realistic entries (just below the rotation size).
void fill_log(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  // Each line is about 150 bytes, well under the 400 held back, so the last line that starts below
  // the bound still ends below the rotation size.
  for (int i = 0; written < kActivityLogRotateBytes - 400; ++i) {
    // 100 + i % 900 keeps the milliseconds at three digits: i = 899 gives 999 and i = 900 starts
    // again at 100.
    std::string line = R"({"timestamp":"2026-03-01T14:05:09.)" + std::to_string(100 + i % 900) +
                       R"(+08:00","level":"info","source":"hook","message":"[claude] PreToolUse → Bash npm test -- )" +
                       std::to_string(i) + R"( 运行测试"})" + "\n";
    out << line;
    written += line.size();
  }
}

}  // namespace

static void BM_ReadLogHistoryFirstPage(benchmark::State& state) {
  const auto dir = scratch_dir("history");
  auto store = open_log_store(dir);
  fill_log(store->path());
  for (auto _ : state) {
    auto page = read_log_history(*store, 0, 50);
    benchmark::DoNotOptimize(page);
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(store->path())) / (1 << 20);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadLogHistoryFirstPage)->Unit(benchmark::kMicrosecond);

static void BM_ReadLogHistoryDeepPage(benchmark::State& state) {
  const auto dir = scratch_dir("history-deep");
  auto store = open_log_store(dir);
  fill_log(store->path());
  for (auto _ : state) {
    // At about 150 bytes a line, 10 MiB holds some 70,000 entries, so 50,000 still falls inside
    // the log.
    auto page = read_log_history(*store, 50'000, 50);
    benchmark::DoNotOptimize(page);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadLogHistoryDeepPage)->Unit(benchmark::kMicrosecond);

static void BM_AppendLogEntry(benchmark::State& state) {
  const auto dir = scratch_dir("append");
  auto store = open_log_store(dir);
  const LogEntry entry{"2026-03-01T14:05:09.120+08:00", "info", "hook", "[claude] PreToolUse → Bash npm test"};
  // All iterations append to one store, which is not reset between them.
  for (auto _ : state) append_log_entry(*store, entry);
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendLogEntry)->Unit(benchmark::kMicrosecond);
