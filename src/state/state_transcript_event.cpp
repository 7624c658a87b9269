// What one hook event reports about the conversation: the hook's own texts, the transcript's
// newest message and prompt, and which of them win.
#include <string>

#include "core/log_line.h"
#include "core/text.h"
#include "state/http_payload.h"
#include "state/state_transcript.h"

namespace nimbet::state {

namespace {

// Combines what a hook event says about the conversation with the newest messages in the agent's
// transcript file. Both entry points start alike: turn_start is set first because take_hook_prompt
// reads it, then the hook's own prompt and reply are taken, and only then may transcript data fill
// gaps or replace them. read_transcript_tail also builds the reply text and its id, while
// read_prompt_from_transcript fills only the facts and consults the transcript for "cursor" alone.
constexpr std::size_t kLogMessageChars = 200;

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

std::size_t char_len(const std::optional<std::string>& v) { return v ? text::char_count(*v) : 0; }

std::string debug_cut(const std::optional<std::string>& v) {
  if (!v) return text::debug_opt(std::nullopt);
  return text::debug_opt(text::take_chars(*v, kLogMessageChars));
}

// The hook's prompt, trimmed, unless blank or garbled.
void take_hook_prompt(const RawHookEvent& event, const Clock& clock, TranscriptFacts& facts) {
  if (!event.last_user_message) return;
  const std::string_view prompt = text::trim(*event.last_user_message);
  // A rejected prompt leaves both fields unset, which lets read_transcript_tail fill them from the
  // transcript later.
  if (prompt.empty() || cursor_text_is_mojibake(event.source, facts.turn_start, prompt)) return;
  facts.last_user_message = std::string(prompt);
  facts.last_user_message_id = hook_user_message_id(event, clock);
}

// The hook's reply, trimmed; a subagent's reply is not the session's.
std::optional<std::string> hook_reply(const RawHookEvent& event) {
  if (event.event == "SubagentStop" || !event.last_assistant_message) return std::nullopt;
  const std::string_view reply = text::trim(*event.last_assistant_message);
  if (reply.empty()) return std::nullopt;
  return std::string(reply);
}

// Sets all three fields together, so id, text and role come from one message even when they
// replace a hook reply.
void report(TranscriptFacts& facts, const TranscriptMessage& m) {
  facts.transcript_message_id = m.id;
  facts.transcript_message_text = m.text;
  facts.transcript_message_role = m.role;
}

}  // namespace

// The reply text comes from the hook, then from the transcript if the hook gave none or the source
// is "cursor", and last from the tool input.
TranscriptTail read_transcript_tail(const RawHookEvent& event, std::string_view tool_name, const TranscriptEnv& env) {
  auto log = log::get("state_transcript");
  const std::string& source = event.source;
  NT_LOG(
      log, info,
      "[CHAIN] post_state: event={} src={} session={} tool={} cwd={} transcript={} turn_id={} last_user_len={} "
      "last_user_message={} last_assistant_len={} last_assistant_message={}",
      event.event, source, or_dash(event.session_id), or_dash(event.tool_name), or_dash(event.cwd),
      or_dash(event.transcript_path), or_dash(event.turn_id), char_len(event.last_user_message),
      debug_cut(event.last_user_message), char_len(event.last_assistant_message),
      debug_cut(event.last_assistant_message));

  TranscriptTail tail;
  TranscriptFacts& facts = tail.facts;
  facts.turn_start = is_turn_start_event(event.event);
  take_hook_prompt(event, env.clock, facts);

  const auto from_hook = hook_reply(event);
  if (from_hook) {
    tail.msg = *from_hook;
    tail.assistant_message_id = reply_message_id(tail.msg);
  }

  const bool tool_event = event.event == "PostToolUse" || event.event == "PermissionRequest";
  const bool gate = source_has_transcript(source) && !tool_event;
  if (!gate) {
    if (event.transcript_path) {
      log->info("[CHAIN] post_state: skip transcript read for source={} (unsupported format)", source);
    }
  } else if (event.transcript_path) {
    const std::string& path = *event.transcript_path;
    const bool cursor = source == "cursor";
    log->info("[CHAIN] post_state: reading transcript source={} path={}", source, path);
    const auto text = read_transcript_text(path, env.wsl);
    // The text is kept because the prompt lookup further down uses it too, so message and prompt
    // come from the same read.
    const auto m = text ? transcript_message_in(*text, source) : std::nullopt;
    if (!m) {
      log->info("[CHAIN] post_state: transcript message not found source={} path={}", source, path);
    } else {
      log->info("[CHAIN] post_state: transcript message role={} id={} text={}", m->role, m->id, m->text);
      const bool assistant = m->role == "assistant";
      bool shown;
      if (facts.turn_start) {
        // A new turn shows its prompt, never the previous turn's reply.
        shown = m->role == "user";
      } else if (from_hook && assistant && !cursor) {
        shown = false;  // the hook's reply stands alone
      } else {
        // At a subagent's end an assistant message is held back, but a user message is still
        // reported.
        shown = !(assistant && event.event == "SubagentStop");
      }
      if (shown) report(facts, *m);
      // For "cursor" the transcript's reply replaces the hook's; for other sources it only fills a
      // gap. Whenever this holds, shown is true as well, so the facts and tail.msg agree.
      if (!facts.turn_start && event.event != "SubagentStop" && assistant && (!from_hook || cursor)) {
        tail.msg = m->text;
        tail.assistant_message_id = reply_message_id(tail.msg);
      }
    }
    // Runs even when no message was found above. A turn start is left out, since the newest prompt
    // in the file may still be the previous turn's.
    if (!facts.turn_start && (!facts.last_user_message || cursor)) {
      if (auto u = text ? transcript_user_message_in(*text, source) : std::nullopt) {
        log->info("[CHAIN] post_state: latest user transcript id={} text={}", u->id, u->text);
        facts.last_user_message_id = u->id;
        facts.last_user_message = u->text;
      }
    }
  }

  // The summary stands in for a missing reply and sets no assistant_message_id.
  if (tail.msg.empty()) tail.msg = summarize_tool_input(tool_name, event.tool_input);
  return tail;
}

TranscriptFacts read_prompt_from_transcript(const RawHookEvent& event, const TranscriptEnv& env) {
  TranscriptFacts facts;
  facts.turn_start = is_turn_start_event(event.event);
  take_hook_prompt(event, env.clock, facts);
  if (auto reply = hook_reply(event)) {
    // The hook's reply goes in without a message id; for "cursor", report may replace it below.
    facts.transcript_message_text = std::move(*reply);
    facts.transcript_message_role = "assistant";
  }
  if (event.source == "cursor" && !facts.turn_start && event.transcript_path) {
    const std::string& path = *event.transcript_path;
    if (auto m = read_transcript_message(path, "cursor", env.wsl)) report(facts, *m);
    if (auto u = read_transcript_user_message(path, "cursor", env.wsl)) {
      facts.last_user_message_id = u->id;
      facts.last_user_message = u->text;
    }
  }
  return facts;
}

}  // namespace nimbet::state
