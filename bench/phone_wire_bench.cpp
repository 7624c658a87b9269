// The phone link's formats on their hot paths: every state push converts and encodes a frame,
// and every JSON message from the phone is read once.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "wire/wire.h"
#include "proto/tandri.pb.h"

namespace {

// A typical pushed payload of about 2 KB: an approval prompt and 20 slash commands.
nlohmann::json typical_payload() {
  // A braced list whose elements are all pairs starting with a string becomes an object, as prompt
  // does; options holds plain strings and becomes an array. deadline_ms is ts plus timeout_secs:
  // 1700000000123 + 600 * 1000 = 1700000600123.
  nlohmann::json p = {
      {"session_id", "4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f60"},
      {"state", "approval"},
      {"ts", 1700000000123},
      {"controllable", true},
      {"pending_approvals", 1},
      {"turn_start", false},
      {"seq", 4182},
      {"secondary", false},
      {"transcript_message_id", "msg_01HZX3"},
      {"transcript_message_text", "I'll run the test suite to check the change before committing."},
      {"transcript_message_role", "assistant"},
      {"last_user_message_id", "user_01HZX2"},
      {"last_user_message", "fix the flaky reconnect test and run everything"},
      {"cmd", "Bash"},
      {"msg_kind", "tool"},
      {"msg", "npm test -- --watch=false"},
      {"src", "claude"},
      {"src_abbr", "CC"},
      {"cwd", "/home/dev/projects/nimbet"},
      {"turn_id", "turn-77"},
      {"tool_use_id", "toolu_01ABCDEF"},
      {"device_uuid", "0b8e1c7a-51d2-4b8e-9f3e-2c6a7d9e1f00"},
      {"tool_command", "npm test -- --watch=false"},
      {"prompt",
       {{"id", "toolu_01ABCDEF"},
        {"tool", "Bash"},
        {"hint", "npm test -- --watch=false"},
        {"timeout_secs", 600},
        {"deadline_ms", 1700000600123},
        {"kind", "choice"},
        {"question", "Run the test suite?"},
        {"options", {"Yes", "Yes, and don't ask again", "No"}}}},
  };
  nlohmann::json commands = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    nlohmann::json entry = {{"name", "/c" + std::to_string(i)}, {"description", "Cmd " + std::to_string(i)}};
    // Commands 0, 4, 8, 12 and 16 carry the flag and the other 15 lack the key, so the converter
    // meets both forms.
    if (i % 4 == 0) entry["opens_picker"] = true;
    commands.push_back(std::move(entry));
  }
  p["slash_commands"] = commands;
  return p;
}

// The payload is built once outside the loop; each pass times the conversion and the encoding
// together. The two counters set the size of the JSON text beside that of the encoded frame.
void BM_StateFrameFromPayload(benchmark::State& state) {
  const auto payload = typical_payload();
  std::size_t out = 0;
  for (auto _ : state) {
    const auto bytes = nimbet::wire::encode(nimbet::wire::state_json_to_frame(payload));
    out = bytes.size();
    // Handing over the data pointer keeps the compiler from dropping an encoding whose bytes
    // nobody reads.
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(payload.dump().size());
  state.counters["frame_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_StateFrameFromPayload);

void BM_ParseTerminalSend(benchmark::State& state) {
  // Adjacent literals join without a separator, so the comma between request_id and ai_session_id
  // has to sit inside the first one.
  const std::string text =
      R"({"type":"terminal_send","request_id":"9d2f4c1e-7b3a-4e8f-a1c2-5d6e7f8a9b0c",)"
      R"("ai_session_id":"4f1c2d7e-9a4b-4c1e-8f2a-1b2c3d4e5f60","text":"please run the tests again","v":2})";
  for (auto _ : state) {
    auto m = nimbet::wire::parse_ble_message(text);
    benchmark::DoNotOptimize(m);
  }
  // The rate is in bytes of JSON text read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTerminalSend);

}  // namespace
