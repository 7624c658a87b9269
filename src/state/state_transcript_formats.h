// The transcript formats of the agent tools. Each reader takes the transcript text (see
// read_transcript_text) and keeps nothing between calls.
//
// A first-pass reader (latest_message_*) finds the newest user or assistant message; a
// second-pass reader (latest_reply_*) finds the assistant's newest reply of the final turn
// when the first pass found nothing, as an (id, text) pair.
//
// Line rules: the text is cut at line feeds (a carriage return before one dropped, no empty
// last line), lines are visited newest first, and each is one complete JSON value or is
// skipped. White space means Unicode White_Space.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/state_transcript.h"

namespace nimbet::state {

struct TranscriptReply {
  std::string id;
  std::string text;
  bool operator==(const TranscriptReply&) const = default;
};

std::vector<std::string_view> transcript_lines(std::string_view text);
// One complete JSON value (JSON white space around it allowed), else none.
std::optional<nlohmann::json> parse_transcript_line(std::string_view line);

// One trimmed, non-empty piece of text: a string; the first text-like element of an array
// (no "type", or "text", "message", "input_text", "output_text") with a non-blank "text";
// an object's non-blank "text". Pieces are never joined.
std::optional<std::string> content_text(const nlohmann::json& content);

// None for a role other than "user" or "assistant", or a blank text; the text is trimmed.
std::optional<TranscriptMessage> make_transcript_message(std::string_view role, std::string_view id,
                                                         std::string_view text);

// Line formats. The role filter of the claude-like and Cursor readers: "" takes any role.
std::optional<TranscriptMessage> latest_message_claude(std::string_view text, std::string_view role_filter);
std::optional<TranscriptMessage> latest_message_cursor(std::string_view text, std::string_view role_filter);
std::optional<TranscriptMessage> latest_message_codex(std::string_view text);
std::optional<TranscriptMessage> latest_message_pi(std::string_view text);
std::optional<TranscriptMessage> latest_message_kiro(std::string_view text);
std::optional<TranscriptMessage> latest_message_gemini(std::string_view text);
std::optional<TranscriptMessage> latest_message_copilot(std::string_view text);
std::optional<TranscriptMessage> latest_message_reasonix(std::string_view text);
std::optional<TranscriptMessage> latest_message_codebuddy(std::string_view text);

std::optional<TranscriptReply> latest_reply_codex(std::string_view text);
std::optional<TranscriptReply> latest_reply_cursor(std::string_view text);
std::optional<TranscriptReply> latest_reply_kiro(std::string_view text);
std::optional<TranscriptReply> latest_reply_gemini(std::string_view text);
std::optional<TranscriptReply> latest_reply_copilot(std::string_view text);
// The oldest reasoning line after the last user line.
std::optional<TranscriptReply> latest_reply_codebuddy(std::string_view text);

// The conversation document of "cline" and "hermes": one JSON value with a "messages" array.
std::optional<TranscriptMessage> latest_message_document(std::string_view text);

// Kimi: message lines of two shapes, and the turn events of the final turn.
std::optional<TranscriptMessage> latest_message_kimi(std::string_view text);
std::optional<TranscriptReply> latest_reply_kimi(std::string_view text);

// "<name>: <argument>" of a Kimi "ToolCall" payload, the name alone without a usable
// argument, none without a name.
std::optional<std::string> tool_call_summary(const nlohmann::json& payload);

}  // namespace nimbet::state
