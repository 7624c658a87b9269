/*
 * Builds the JSON object that tells the phone about a hook event. Both builders start from
 * base_payload, which fills the shared keys, and then add the keys that differ between the primary
 * and the secondary path. add_profile_keys works on a payload that is already built, so it runs
 * after either of them. Nothing here keeps state between calls.
 */
#include "state/phone_state_payload.h"

#include "core/text.h"

namespace nimbet::state {

namespace {

using nlohmann::json;

// An absent text becomes an explicit null, so the key is still present; an empty string stays "".
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Keys common to both builders.
json base_payload(const std::string& src_abbr, const RawHookEvent& event, const std::string& state,
                  const std::string& tool, const TranscriptFacts& t, uint64_t pending_approvals,
                  const std::optional<std::string>& cwd, int64_t ts) {
  // Cursor's hook prompts may be garbled; the backfill sends the transcript's copy instead.
  const bool hide_prompt = event.source == "cursor" && t.last_user_message_id &&
                           text::trim(*t.last_user_message_id).starts_with("hook-user:");
  // The default json object sorts its keys, so the order of these assignments does not affect the
  // output.
  json p = json::object();
  p["state"] = state;
  p["cmd"] = tool.empty() ? json(nullptr) : json(tool);
  p["src_abbr"] = src_abbr;
  p["session_id"] = text_or_null(event.session_id);
  p["turn_start"] = t.turn_start;
  p["pending_approvals"] = pending_approvals;
  // Text and id are hidden together. With a null text, history_rows_from_payload makes no prompt
  // row, so the hidden prompt does not enter the history from this payload either.
  p["last_user_message"] = hide_prompt ? json(nullptr) : text_or_null(t.last_user_message);
  p["last_user_message_id"] = hide_prompt ? json(nullptr) : text_or_null(t.last_user_message_id);
  p["turn_id"] = text_or_null(event.turn_id);
  p["cwd"] = text_or_null(cwd);
  p["transcript_message_id"] = text_or_null(t.transcript_message_id);
  p["transcript_message_text"] = text_or_null(t.transcript_message_text);
  p["transcript_message_role"] = text_or_null(t.transcript_message_role);
  p["ts"] = ts;
  return p;
}

}  // namespace

// The input is taken by value so that src can be moved out; its event is a reference and must live
// until the call returns.
json build_state_payload(PhoneStateInput input) {
  json p = base_payload(input.src_abbr, input.event, input.state, input.tool, input.transcript,
                        input.pending_approvals, input.cwd, input.ts);
  p["msg"] = text_or_null(input.msg);
  p["msg_kind"] = text_or_null(input.msg_kind);
  p["tool_command"] = text_or_null(input.tool_command);
  p["src"] = std::move(input.src);
  return p;
}

json build_secondary_state_payload(const SecondaryStateInput& input) {
  json p = base_payload(input.src_abbr, input.event, input.state, input.tool, input.transcript,
                        input.pending_approvals, input.cwd, input.ts);
  // The null msg_kind also keeps the history's msg fallback from applying to these payloads.
  p["msg"] = nullptr;
  p["msg_kind"] = nullptr;
  p["src"] = input.event.source;
  p["secondary"] = true;
  return p;
}

void add_profile_keys(json& payload, const json& profile, bool with_slash_commands) {
  // Indexing by key would turn a null payload into an object and throws on an array, hence the
  // check first.
  if (!payload.is_object()) return;
  // Set before the profile is looked at, so it is present even when the profile is null or another
  // non-object.
  payload["controllable"] = true;
  if (!profile.is_object()) return;
  if (auto it = profile.find("superseded_session_id"); it != profile.end()) payload["superseded_session_id"] = *it;
  if (with_slash_commands) {
    if (auto it = profile.find("slash_commands"); it != profile.end()) payload["slash_commands"] = *it;
  }
}

}  // namespace nimbet::state
