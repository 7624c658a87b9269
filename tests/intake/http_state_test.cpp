/*
 * Runs two text helpers of the state endpoint over tables of inputs: one builds the detail text
 * from state, tool and message, the other picks the label that names a turn in a push key. Both
 * work on plain values, so no engine, clock or link is set up, and a trace names the failing row.
 */
#include <gtest/gtest.h>

#include "intake/http_state.h"

using namespace nimbet;
using nimbet::state::RawHookEvent;
using nimbet::state::TranscriptTail;

TEST(HttpState, DetailText) {
  struct Case {
    std::string state, tool, message, want;
  };
  // Parts count as empty only at length zero and are not trimmed: " Read " and " a " joined by one
  // space give three spaces in the middle. The state stands in only when both parts are empty.
  const std::vector<Case> cases = {
      {"working", "Bash", "Running tests", "Bash Running tests"},
      {"working", "Bash", "", "Bash"},
      {"thinking", "", "x", "x"},
      {"done", "", "", "done"},
      {"done", " ", "", " "},
      {"done", "", "  ", "  "},
      {"working", " Read ", " a ", " Read   a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + "|" + c.message);
    EXPECT_EQ(intake::state_detail_text(c.state, c.tool, c.message), c.want);
  }
}

TEST(HttpState, TurnLabel) {
  struct Case {
    std::string name;
    std::optional<std::string> turn_id;
    bool turn_start;
    std::optional<std::string> user_id, transcript_id;
    bool transcript_repeat, prompt_repeat;
    std::string want;
  };
  // Rows follow the order of choice. A turn start wins over both repeat flags; after it, a
  // repeated prompt falls back to a new transcript id, and a new prompt uses its user id. An empty
  // id still counts as present.
  const std::vector<Case> cases = {
      {"turn start, no turn id", std::nullopt, true, "u1", "t9", true, true, "turn:unknown"},
      {"turn start, no turn id, no repeats", std::nullopt, true, "u1", "t9", false, false, "turn:unknown"},
      {"turn start with turn id", "T 1", true, std::nullopt, std::nullopt, false, true, "turn:T 1"},
      {"turn start, empty turn id", "", true, std::nullopt, std::nullopt, false, false, "turn:"},
      {"prompt repeat, new transcript message", "x", false, "u1", "t9", false, true, "transcript:t9"},
      {"prompt repeat, empty transcript id", std::nullopt, false, std::nullopt, "", false, true, "transcript:"},
      {"prompt and transcript repeat", std::nullopt, false, "u1", "t9", true, true, "latest"},
      {"prompt repeat, no transcript id", std::nullopt, false, "u1", std::nullopt, false, true, "latest"},
      {"new prompt", std::nullopt, false, "u1", "t9", true, false, "user:u1"},
      {"new prompt, empty id", std::nullopt, false, "", std::nullopt, false, false, "user:"},
      {"no prompt", std::nullopt, false, std::nullopt, "t9", false, false, "latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHookEvent e;
    e.source = "claude";
    e.event = c.turn_start ? "UserPromptSubmit" : "Stop";
    e.turn_id = c.turn_id;
    TranscriptTail tail;
    tail.facts.turn_start = c.turn_start;
    tail.facts.last_user_message_id = c.user_id;
    tail.facts.transcript_message_id = c.transcript_id;
    EXPECT_EQ(intake::state_turn_label(e, tail, c.transcript_repeat, c.prompt_repeat), c.want);
  }
}
