/*
 * Turns a JSON request body into a RawHookEvent. parse_state_body first has the strict reader
 * check the body against the schema, and only then does raw_hook_event_from_json copy the fields,
 * so the conversion relies on types that were already checked. A new field has to be added to the
 * schema and to the conversion alike.
 */
#include "state/hook_event.h"

namespace nimbet::state {

const json::RecordSpec& raw_hook_event_spec() {
  static const json::RecordSpec spec{
      "RawHookEvent",
      {json::str("source", true), json::str("hook_version"), json::str("plugin_version"), json::str("event", true),
       json::str("session_id"), json::str("tool_name"), json::any("tool_input"), json::str("last_assistant_message"),
       json::str("last_user_message"), json::str("turn_id"), json::str("cwd"), json::str("tool_use_id"),
       json::str("transcript_path"), json::integer("pid", json::IntType::U32), json::str("nt_tmux_session")}};
  return spec;
}

namespace {
// A missing key gives nullopt, but a value that is not a string, null included, makes get throw.
std::optional<std::string> opt_str(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// at() throws on a missing key, so source and event must be there.
RawHookEvent raw_hook_event_from_json(const nlohmann::json& v) {
  RawHookEvent e;
  e.source = v.at("source").get<std::string>();
  e.hook_version = opt_str(v, "hook_version");
  e.plugin_version = opt_str(v, "plugin_version");
  e.event = v.at("event").get<std::string>();
  e.session_id = opt_str(v, "session_id");
  e.tool_name = opt_str(v, "tool_name");
  // tool_input may be any JSON value; an explicit null counts as absent.
  if (auto it = v.find("tool_input"); it != v.end() && !it->is_null()) e.tool_input = *it;
  e.last_assistant_message = opt_str(v, "last_assistant_message");
  e.last_user_message = opt_str(v, "last_user_message");
  e.turn_id = opt_str(v, "turn_id");
  e.cwd = opt_str(v, "cwd");
  e.tool_use_id = opt_str(v, "tool_use_id");
  e.transcript_path = opt_str(v, "transcript_path");
  if (auto it = v.find("pid"); it != v.end()) e.pid = it->get<uint32_t>();
  e.nt_tmux_session = opt_str(v, "nt_tmux_session");
  return e;
}

Result<RawHookEvent> parse_state_body(std::string_view body) {
  auto v = json::read_record(body, raw_hook_event_spec());
  if (!v) return fail(v.error());
  return raw_hook_event_from_json(*v);
}

}  // namespace nimbet::state
