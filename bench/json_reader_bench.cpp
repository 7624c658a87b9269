/*
 * Measures how long read_record takes to read one PreToolUse event, given as JSON text, under a
 * fixed RecordSpec. Text and spec are built before the timed loop, so their cost is not counted.
 * The body covers several cases at once: strings, explicit nulls, a nested tool_input object, and
 * plugin_version, which the spec lists but the body leaves out.
 */
#include <benchmark/benchmark.h>

#include "core/json_reader.h"

namespace nj = nimbet::json;

static void BM_ReadHookEvent(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count.
  static const nj::RecordSpec spec{
      "RawHookEvent",
      {nj::str("source", true), nj::str("hook_version"), nj::str("plugin_version"), nj::str("event", true),
       nj::str("session_id"), nj::str("tool_name"), nj::any("tool_input"), nj::str("last_assistant_message"),
       nj::str("last_user_message"), nj::str("turn_id"), nj::str("cwd"), nj::str("tool_use_id"),
       nj::str("transcript_path"), nj::integer("pid", nj::IntType::U32), nj::str("nt_tmux_session")}};
  const std::string body =
      R"({"cwd":"/home/dev/project","event":"PreToolUse","hook_version":"0.4.2","last_assistant_message":null,)"
      R"("last_user_message":null,"nt_tmux_session":"","pid":0,"session_id":"4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f60",)"
      R"("source":"claude","tool_input":{"command":"npm test -- --watch=false","description":"Run the tests"},)"
      R"("tool_name":"Bash","tool_use_id":"toolu_01ABCDEF","transcript_path":"/home/dev/.claude/projects/p/s.jsonl",)"
      R"("turn_id":null})";
  for (auto _ : state) {
    auto r = nj::read_record(body, spec);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadHookEvent);
