// Transcript reading: the newest prompt and reply in an agent tool's transcript file, and
// what one hook event reports about the conversation (texts, ids, the tool summary).
//
// Nothing here fails: a file that cannot be read or holds no usable message gives none.
// A line-oriented transcript costs at most TRANSCRIPT_TAIL_BYTES of reading whatever its
// size; a ".json" document is read whole up to TRANSCRIPT_DOCUMENT_MAX_BYTES.
// Log lines go to the module target "state_transcript".
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/wsl_facts.h"
#include "state/hook_event.h"

namespace nimbet::state {

inline constexpr std::size_t TRANSCRIPT_TAIL_BYTES = 32768;
// A larger ".json" document is refused with a warning: it would stall the request handler.
inline constexpr std::size_t TRANSCRIPT_DOCUMENT_MAX_BYTES = 16 * 1024 * 1024;

// The newest message found in a transcript.
struct TranscriptMessage {
  std::string id;    // as the format gives it or the reader builds it; may be empty
  std::string role;  // "user" or "assistant"
  std::string text;  // trimmed, never empty
  bool operator==(const TranscriptMessage&) const = default;
};

// What one hook event tells about the conversation; the fields feed the state payload keys
// of the same names.
struct TranscriptFacts {
  std::optional<std::string> last_user_message_id;
  std::optional<std::string> last_user_message;  // trimmed, never empty when present
  std::optional<std::string> transcript_message_id;
  std::optional<std::string> transcript_message_text;
  std::optional<std::string> transcript_message_role;  // "user" or "assistant"
  bool turn_start = false;
  bool operator==(const TranscriptFacts&) const = default;
};

struct TranscriptTail {
  // The agent's latest reply; without one, the one-line summary of the tool call.
  std::string msg;
  // Present exactly when `msg` is a reply: reply_message_id(msg).
  std::optional<std::string> assistant_message_id;
  TranscriptFacts facts;
  bool operator==(const TranscriptTail&) const = default;
};

// What the two event entry points need from outside.
struct TranscriptEnv {
  const Clock& clock;              // ids of prompts taken from the hook event
  const platform::WslFacts& wsl;   // transcript paths beginning with "/"
};

// The part of the transcript file the readers look at: the last TRANSCRIPT_TAIL_BYTES of
// a line-oriented file (invalid UTF-8 replaced by U+FFFD), or the whole of a file whose
// extension is exactly "json" (must be valid UTF-8). A path beginning with "/" is read
// through the WSL share when `wsl` names a distribution. None when the file cannot be read.
std::optional<std::string> read_transcript_text(std::string_view path, const platform::WslFacts& wsl);

// The newest user or assistant message, with the reader chosen by the source name.
std::optional<TranscriptMessage> read_transcript_message(std::string_view path, std::string_view source,
                                                         const platform::WslFacts& wsl);
// The newest message the user wrote; only "claude", "claude-code", "qoder" and "cursor"
// transcripts are read, every other source gives none without touching the file.
std::optional<TranscriptMessage> read_transcript_user_message(std::string_view path, std::string_view source,
                                                              const platform::WslFacts& wsl);

// The same two readers over a text already read with read_transcript_text, so one event
// reads its transcript once.
std::optional<TranscriptMessage> transcript_message_in(std::string_view text, std::string_view source);
std::optional<TranscriptMessage> transcript_user_message_in(std::string_view text, std::string_view source);

// "hook-user:<trimmed turn_id>", else "hook-user:<session_id or "session">:<now ms>".
std::string hook_user_message_id(const RawHookEvent& event, const Clock& clock);

// "text:" and the 16-digit FNV-1a hash of the reply: equal texts get equal ids.
std::string reply_message_id(std::string_view reply);

// "Start", "SessionStart" or "UserPromptSubmit".
bool is_turn_start_event(std::string_view event);

// True for a garbled Cursor prompt at a turn start (mis-decoded UTF-8 shown as CJK).
bool cursor_text_is_mojibake(std::string_view source, bool turn_start, std::string_view text);

// Main path of the /state pipeline: texts and ids of an event of the primary session's
// source; `tool_name` is the event's tool name or "". Logs each step at info level.
TranscriptTail read_transcript_tail(const RawHookEvent& event, std::string_view tool_name, const TranscriptEnv& env);

// Secondary path: the facts of an event of another source; only Cursor transcripts are
// read. Logs nothing.
TranscriptFacts read_prompt_from_transcript(const RawHookEvent& event, const TranscriptEnv& env);

}  // namespace nimbet::state
