// Transcript reading per hook event: the newest message of claude-like JSON Lines
// transcripts of growing size (only the tail may be touched, so neither time nor bytes read
// may grow with the file), and a ".json" document near the size cap.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/wsl_facts.h"
#include "state/state_transcript.h"

namespace fs = std::filesystem;
using namespace nimbet;

namespace {

// Bytes this process has read so far (/proc/self/io), 0 where it cannot be read.
uint64_t rchar() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  // An unreadable counter gives 0 both before and after a run, so bytes_read then shows 0 instead
  // of failing the benchmark.
  if (fd < 0) return 0;
  char buf[512];
  // One byte is kept back for the terminator set below, since strstr and strtoull need a closed
  // string.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* at = std::strstr(buf, "rchar: ");
  // "rchar: " is 7 characters long, so at + 7 points to the first digit. The kernel counts bytes
  // returned by read calls here, page cache hits included.
  return at ? std::strtoull(at + 7, nullptr, 10) : 0;
}

// Writes each fixture on its first request and hands out the same path afterwards, so repeated
// runs of a benchmark don't rebuild files of up to 200 MB.
class Fixtures {
 public:
  ~Fixtures() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; an empty
    // dir_ means no folder was made.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A claude-like conversation of about `bytes` bytes ending in an assistant reply.
  const std::string& jsonl(std::size_t bytes) {
    // operator[] adds an empty path for a new size, which marks the file as not yet written. Map
    // nodes stay in place, so references returned earlier survive later insertions.
    auto& path = files_[bytes];
    if (!path.empty()) return path;
    path = (folder() / ("session-" + std::to_string(bytes) + ".jsonl")).string();
    std::ofstream out(path, std::ios::binary);
    const std::string pad(600, 'x');
    std::size_t written = 0;
    // Only whole turns are written, so the file passes `bytes` by less than one block and its last
    // line is the assistant's text reply.
    for (int turn = 0; written < bytes; ++turn) {
      const std::string t = std::to_string(turn);
      std::string block;
      block += R"({"type":"user","uuid":"u)" + t + R"(","message":{"role":"user","content":"Please look at part )" + t +
               R"( of the build and fix what fails"}})" "\n";
      block += R"({"type":"assistant","uuid":"a)" + t + R"(","message":{"id":"msg_)" + t +
               R"(","content":[{"type":"thinking","thinking":")" + pad + R"("},{"type":"tool_use","name":"Bash","input":{"command":"make test"}}]}})" "\n";
      block += R"({"type":"user","uuid":"r)" + t + R"(","message":{"content":[{"type":"tool_result","content":")" + pad +
               R"("}]}})" "\n";
      block += R"({"type":"assistant","uuid":"b)" + t + R"(","message":{"id":"msg_b)" + t +
               R"(","content":[{"type":"text","text":"Part )" + t + R"( builds and its tests pass now."}]}})" "\n";
      out << block;
      written += block.size();
    }
    return path;
  }

  // A conversation document of about `bytes` bytes.
  const std::string& document(std::size_t bytes) {
    auto& path = documents_[bytes];
    if (!path.empty()) return path;
    path = (folder() / ("task-" + std::to_string(bytes) + ".json")).string();
    std::string doc = R"({"messages":[)";
    const std::string pad(1000, 'y');
    // One pair takes about 2,110 bytes; stopping 2,200 short leaves room for it and the closing
    // "]}", so the document ends below `bytes`.
    for (int i = 0; doc.size() + 2200 < bytes; ++i) {
      if (i) doc += ',';
      doc += R"({"role":"user","id":"u)" + std::to_string(i) + R"(","content":")" + pad + R"("},)";
      doc += R"({"role":"assistant","id":"a)" + std::to_string(i) + R"(","content":[{"type":"text","text":")" + pad +
             R"("}]})";
    }
    doc += "]}";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << doc;
    return path;
  }

 private:
  fs::path folder() {
    if (dir_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "nimbet-bench-XXXXXX").string();
      // mkdtemp replaces the X characters in place, hence the writable string; dir_ is set only
      // once the folder exists.
      if (!::mkdtemp(tmpl.data())) std::abort();
      dir_ = tmpl;
    }
    return dir_;
  }

  fs::path dir_;
  std::map<std::size_t, std::string> files_, documents_;
};

Fixtures& fixtures() {
  // Built on first use and destroyed at normal exit, which is when the folder is removed.
  static Fixtures f;
  return f;
}

void BM_ReadTranscriptMessage(benchmark::State& state) {
  const auto& path = fixtures().jsonl(static_cast<std::size_t>(state.range(0)));
  const platform::LinuxWslFacts wsl;
  // Taken after the fixture is written, so that only the reads of the loop are counted.
  const uint64_t before = rchar();
  for (auto _ : state) {
    auto m = state::read_transcript_message(path, "claude", wsl);
    if (!m) state.SkipWithError("no message found");
    benchmark::DoNotOptimize(m);
  }
  // Mean per call: the growth of the counter over the whole loop, divided by the iterations. It
  // includes the one small read of the counter file made for `before`.
  state.counters["bytes_read"] =
      benchmark::Counter(static_cast<double>(rchar() - before) / static_cast<double>(state.iterations()));
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ReadTranscriptMessage)->Arg(2'000'000)->Arg(20'000'000)->Arg(200'000'000)->Unit(benchmark::kMicrosecond);

void BM_ReadTranscriptDocument(benchmark::State& state) {
  const auto& path = fixtures().document(static_cast<std::size_t>(state.range(0)));
  const platform::LinuxWslFacts wsl;
  // As above, the document is built before counting starts; bytes_read beside file_bytes shows how
  // much of it one call reads.
  const uint64_t before = rchar();
  for (auto _ : state) {
    auto m = state::read_transcript_message(path, "cline", wsl);
    if (!m) state.SkipWithError("no message found");
    benchmark::DoNotOptimize(m);
  }
  state.counters["bytes_read"] =
      benchmark::Counter(static_cast<double>(rchar() - before) / static_cast<double>(state.iterations()));
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ReadTranscriptDocument)->Arg(1'000'000)->Arg(16'000'000)->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace
