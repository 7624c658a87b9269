// Hook events whose prompt, reply, transcript and tool input all hold one marker text, sent
// through the real nimbet-hook to a running program; and where that text ends up on disk.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "fakes/child_process.h"

namespace nimbet::test {

inline constexpr const char* kMarker = "qz-private-7f3a";

// Sends a prompt, a tool call and a reply of session "m1"; returns what failed ("" when the
// hook ran cleanly each time).
inline std::string send_marked_events(const std::filesystem::path& home, const std::filesystem::path& work) {
  const std::string m = kMarker;
  const auto transcript = work / "transcript.jsonl";
  std::ofstream(transcript) << R"({"type":"user","message":{"id":"u1","content":"transcript prompt )" << m
                            << R"("}})" "\n"
                            << R"({"type":"assistant","message":{"id":"a1","content":"transcript reply )" << m
                            << R"("}})" "\n";
  const std::string common = R"("session_id":"m1","cwd":")" + work.string() + R"(","transcript_path":")" +
                             transcript.string() + R"(")";
  const std::vector<std::string> events = {
      R"({"hook_event_name":"UserPromptSubmit",)" + common + R"(,"prompt":"please keep )" + m + R"( secret"})",
      R"({"hook_event_name":"PreToolUse",)" + common + R"(,"tool_name":"Bash","tool_input":{"command":"echo )" + m +
          R"("},"tool_use_id":"tu-1"})",
      R"({"hook_event_name":"Stop",)" + common + R"(,"last_assistant_message":"the reply says )" + m + R"("})",
  };
  std::string failed;
  for (const auto& e : events) {
    auto r = run({.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet-hook", "--source", "claude-code"},
                  .env_set = {{"HOME", home.string()}},
                  .env_unset = {"NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                  .stdin_data = e});
    if (r.exit_code != 0) failed += "hook exit " + std::to_string(r.exit_code) + ": " + r.err + "\n";
  }
  return failed;
}

// Files below `root` (relative paths) whose bytes hold the marker.
inline std::vector<std::string> files_with_marker(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (files::read_file(e.path()).value_or("").find(kMarker) != std::string::npos) {
      out.push_back(e.path().lexically_relative(root).string());
    }
  }
  return out;
}

}  // namespace nimbet::test
