// Reader dispatch by source name, message ids, and the garble test of Cursor prompts.
#include "state/state_transcript.h"

#include <array>
#include <string>

#include "core/text.h"
#include "state/state_transcript_formats.h"

namespace nimbet::state {

namespace {

using FirstPass = std::optional<TranscriptMessage> (*)(std::string_view);
using SecondPass = std::optional<TranscriptReply> (*)(std::string_view);

// Fixes the role argument so that the two-parameter reader fits the one-argument FirstPass
// pointer. transcript_user_message_in calls the same reader with "user" instead.
std::optional<TranscriptMessage> claude_any_role(std::string_view text) { return latest_message_claude(text, ""); }
std::optional<TranscriptMessage> cursor_any_role(std::string_view text) { return latest_message_cursor(text, ""); }

// The passes to try for one source, in order. Each row of readers_for sets first, so callers test
// only second for null.
struct Readers {
  FirstPass first;
  SecondPass second;  // null: no second pass
};

// Source names compare exactly; every source without a reader of its own reads claude-like.
Readers readers_for(std::string_view source) {
  if (source == "pi") return {latest_message_pi, nullptr};
  if (source == "kiro") return {latest_message_kiro, latest_reply_kiro};
  if (source == "kimi") return {latest_message_kimi, latest_reply_kimi};
  if (source == "codex") return {latest_message_codex, latest_reply_codex};
  if (source == "cline" || source == "hermes") return {latest_message_document, nullptr};
  if (source == "cursor") return {cursor_any_role, latest_reply_cursor};
  if (source == "gemini") return {latest_message_gemini, latest_reply_gemini};
  if (source == "copilot") return {latest_message_copilot, latest_reply_copilot};
  if (source == "reasonix") return {latest_message_reasonix, nullptr};
  if (source == "codebuddy" || source == "workbuddy") return {latest_message_codebuddy, latest_reply_codebuddy};
  // "claude", "claude-code" and "qoder" end here too, so both message lookups use
  // latest_message_claude for them.
  return {claude_any_role, nullptr};
}

// chars is the length of text in characters, not bytes: the euro sign has size() 3 but chars 1.
// The two must be kept in step, since the garble score adds chars for each hit.
struct Fragment {
  std::string_view text;
  std::size_t chars;
};

// UTF-8 Chinese text shown through the GBK code page. Entry 8 repeats the last character of
// entry 3 on purpose: each entry is counted on its own.
constexpr std::array<Fragment, 8> kGarbleFragments = {{
    {"\u6D63\u72B2\u30BD", 3},
    {"\u935D\u581D\u6431", 3},
    {"\u6FC2\u754C\u6B91", 3},
    {"\u951B", 1},
    {"\u20AC", 1},
    {"\uE21A", 1},
    {"\u5B2B", 1},
    {"\u6B91", 1},
}};

// Counts hits that don't overlap, as each search resumes after the previous hit. The needle must
// not be empty: the search position would never advance and the loop would not end.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

// The second pass runs only when the first finds nothing. Its result carries just an id and a
// text, so the role is filled in here as "assistant".
std::optional<TranscriptMessage> transcript_message_in(std::string_view text, std::string_view source) {
  const Readers readers = readers_for(source);
  if (auto m = readers.first(text)) return m;
  if (!readers.second) return std::nullopt;
  auto reply = readers.second(text);
  if (!reply) return std::nullopt;
  return make_transcript_message("assistant", reply->id, reply->text);
}

namespace {

bool reads_user_messages(std::string_view source) {
  return source == "claude" || source == "claude-code" || source == "qoder" || source == "cursor";
}

}  // namespace

std::optional<TranscriptMessage> transcript_user_message_in(std::string_view text, std::string_view source) {
  // Without this guard every source other than "cursor" would fall into the claude reader below.
  if (!reads_user_messages(source)) return std::nullopt;
  return source == "cursor" ? latest_message_cursor(text, "user") : latest_message_claude(text, "user");
}

std::optional<TranscriptMessage> read_transcript_message(std::string_view path, std::string_view source,
                                                         const platform::WslFacts& wsl) {
  auto text = read_transcript_text(path, wsl);
  if (!text) return std::nullopt;
  return transcript_message_in(*text, source);
}

std::optional<TranscriptMessage> read_transcript_user_message(std::string_view path, std::string_view source,
                                                              const platform::WslFacts& wsl) {
  // Tested before the read to spare the file access; transcript_user_message_in tests again for
  // callers that already hold the text.
  if (!reads_user_messages(source)) return std::nullopt;
  auto text = read_transcript_text(path, wsl);
  if (!text) return std::nullopt;
  return transcript_user_message_in(*text, source);
}

std::string hook_user_message_id(const RawHookEvent& event, const Clock& clock) {
  if (event.turn_id) {
    const std::string_view turn = text::trim(*event.turn_id);
    // A turn id of only whitespace counts as absent and falls through to the time-based id, which
    // can differ between two calls for the same event.
    if (!turn.empty()) return "hook-user:" + std::string(turn);
  }
  return "hook-user:" + event.session_id.value_or("session") + ":" + std::to_string(clock.wall_ms());
}

// The id depends on the text alone, so reading the same reply again gives the same id, and so does
// a later reply with identical wording.
std::string reply_message_id(std::string_view reply) { return "text:" + text::fnv1a_hex(reply); }

bool is_turn_start_event(std::string_view event) {
  return event == "Start" || event == "SessionStart" || event == "UserPromptSubmit";
}

bool cursor_text_is_mojibake(std::string_view source, bool turn_start, std::string_view text) {
  if (source != "cursor" || !turn_start) return false;
  const std::string_view t = text::trim(text);
  if (t.empty()) return false;
  const std::size_t n = text::char_count(t);
  std::size_t s = 0;
  for (const Fragment& f : kGarbleFragments) s += count_occurrences(t, f.text) * f.chars;
  // The fragments must score at least 2 and make up at least a third of the trimmed text. One hit
  // of entry 3 scores 3, plus 1 for entry 8 inside it: with s = 4, a text of 12 characters passes
  // (12 >= 12) and one of 13 does not. A lone one-character fragment scores 1 and is never enough.
  return s >= 2 && 3 * s >= n;
}

}  // namespace nimbet::state
