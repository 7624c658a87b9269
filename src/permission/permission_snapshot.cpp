/*
 * Turns requests, decisions and replays into JSON objects for the phone and the windows, and reads
 * a multiple-choice question out of a tool's input. Texts are copied into each object, so a
 * payload may outlive the views it was built from. The prompt is built first and then embedded in
 * the approval state, with the question's fields inside it when there is one. state_payload_line
 * is the last step before a payload goes to the phone.
 */
#include "permission/permission_snapshot.h"

#include "core/json_write.h"
#include "core/text.h"
#include "tools/tool_config.h"

namespace nimbet::permission {

namespace {

using Json = nlohmann::json;

// The result points into `object` and is valid only while that lives. Anything but an object gives
// null, which trimmed_text accepts, so the two can be chained on input of unknown shape.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed text of a string value, none when it is not a string or blank.
std::optional<std::string> trimmed_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto t = text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

constexpr std::string_view kAskUserQuestion = "AskUserQuestion";

}  // namespace

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::string> parse_question_options(const Json& option) {
  // A string option is final: "  Yes " gives "Yes", and a blank one gives none without trying the
  // keys below.
  if (option.is_string()) return trimmed_text(&option);
  for (std::string_view key : {"label", "value", "text", "description"}) {
    // A key that is missing, blank or not a string passes the turn to the next: {"label":"
    // ","value":"yes"} gives "yes".
    if (auto t = trimmed_text(member(option, key))) return t;
  }
  return std::nullopt;
}

std::optional<ApprovalQuestion> extract_question(std::string_view source, std::string_view tool_name,
                                                 const Json& tool_input) {
  if (tools::canonical_tool_id(source) != "claude") return std::nullopt;
  if (tool_name.size() != kAskUserQuestion.size() || !text::equals_ascii_ci(tool_name, kAskUserQuestion))
    return std::nullopt;
  const Json* questions = member(tool_input, "questions");
  if (questions == nullptr || !questions->is_array() || questions->empty()) return std::nullopt;
  // Only this entry counts: if it has no usable question or options the result is none, even when
  // a second entry would have them.
  const Json& first = questions->front();
  auto question = trimmed_text(member(first, "question"));
  if (!question) return std::nullopt;
  const Json* options = member(first, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  ApprovalQuestion out{.question = std::move(*question), .options = {}};
  for (const Json& o : *options) {
    // Options without a text are dropped and the rest move up: ["A","","B"] becomes ["A","B"], so
    // a position in this list is not always the position in the tool's input.
    if (auto t = parse_question_options(o)) out.options.push_back(std::move(*t));
  }
  // A choice with nothing to choose from is no question; the request then gets the plain prompt.
  if (out.options.empty()) return std::nullopt;
  return out;
}

Json approval_prompt(std::string_view id, std::string_view tool, std::string_view hint, int64_t deadline_ms,
                     uint64_t timeout_secs, const std::optional<ApprovalQuestion>& question) {
  Json p = Json::object();
  p["id"] = id;
  p["tool"] = tool;
  p["hint"] = hint;
  p["deadline_ms"] = deadline_ms;
  p["timeout_secs"] = timeout_secs;
  // Without a question these three keys are absent rather than null.
  if (question) {
    p["kind"] = "choice";
    p["question"] = question->question;
    p["options"] = question->options;
  }
  return p;
}

Json approval_snapshot_payload(const PermissionRequest& request, std::string_view summary, int64_t deadline_ms,
                               uint64_t timeout_secs, const std::optional<ApprovalQuestion>& question) {
  return approval_prompt(request.tool_use_id, request.tool_name, summary, deadline_ms, timeout_secs, question);
}

Json approval_snapshot_json(std::string_view src_abbr, const Json& prompt, const PermissionRequest& request,
                            std::string_view summary, uint64_t pending_approvals,
                            const std::optional<std::string>& cwd, const Clock& clock) {
  Json j = Json::object();
  j["state"] = "approval";
  j["event"] = "PermissionRequest";
  j["cmd"] = request.tool_name;
  // An empty summary is null here, while the prompt's "hint" keeps it as "".
  j["msg"] = summary.empty() ? Json(nullptr) : Json(summary);
  j["src"] = request.source;
  j["src_abbr"] = src_abbr;
  j["session_id"] = request.session_id;
  j["tool_use_id"] = request.tool_use_id;
  j["pending_approvals"] = pending_approvals;
  j["cwd"] = optional_text(cwd);
  j["prompt"] = prompt;
  j["ts"] = clock.wall_ms();
  return j;
}

Json resolution_snapshot_payload(std::string_view src_abbr, const PermissionRequest& request,
                                 const ResolutionFacts& facts, const Clock& clock) {
  Json j = Json::object();
  j["state"] = facts.state;
  j["event"] = facts.decision == "passthrough" ? "PermissionPassedToClient" : "PermissionResolved";
  j["decision"] = facts.decision;
  j["cmd"] = request.tool_name;
  j["msg"] = facts.message.empty() ? Json(nullptr) : Json(facts.message);
  // The kind depends only on whether there is a message, so the tool-input summary that
  // announce_decision falls back to is marked "assistant" as well.
  j["msg_kind"] = facts.message.empty() ? Json(nullptr) : Json("assistant");
  j["src"] = request.source;
  j["src_abbr"] = src_abbr;
  j["session_id"] = request.session_id;
  j["tool_use_id"] = request.tool_use_id;
  j["pending_approvals"] = facts.pending_approvals;
  j["last_user_message"] = nullptr;
  j["cwd"] = optional_text(facts.cwd);
  j["transcript_message_id"] = optional_text(facts.transcript_message_id);
  j["transcript_message_text"] = optional_text(facts.transcript_message_text);
  j["transcript_message_role"] = optional_text(facts.transcript_message_role);
  j["ts"] = clock.wall_ms();
  return j;
}

Json replay_snapshot_payload(const PermissionRequest& request, std::string_view src_abbr,
                             const std::optional<std::string>& cwd, const Clock& clock) {
  // Unlike the resolution, a replay carries neither a decision nor a pending count.
  Json j = Json::object();
  j["state"] = "working";
  j["event"] = "PermissionReplayAccepted";
  j["cmd"] = request.tool_name;
  j["msg"] = nullptr;
  j["src"] = request.source;
  j["src_abbr"] = src_abbr;
  j["session_id"] = request.session_id;
  j["tool_use_id"] = request.tool_use_id;
  j["cwd"] = optional_text(cwd);
  j["ts"] = clock.wall_ms();
  return j;
}

// Needs just the application handle; PermissionState::abbreviation answers from its own
// `tool_configs` pointer instead.
std::string source_badge(const app::AppHandle& app, std::string_view source) {
  auto store = app.try_state<tools::ToolConfigStore>();
  return store ? store->abbreviation(source) : std::string();
}

Json state_change_payload(std::string_view state, const std::optional<std::string>& tool, std::string_view detail,
                          const std::optional<std::string>& source, const std::optional<std::string>& cwd) {
  Json j = Json::object();
  j["state"] = state;
  j["tool"] = optional_text(tool);
  // `detail` has no absent value of its own, so the empty text stands for none; an empty `tool` or
  // `source` that is present stays "".
  j["detail"] = detail.empty() ? Json(nullptr) : Json(detail);
  j["source"] = optional_text(source);
  j["path"] = optional_text(cwd);
  j["cwd"] = optional_text(cwd);
  return j;
}

std::string state_payload_line(const Json& payload) {
  // JSON writes a line feed inside a string as an escape, so the one appended here is the only raw
  // one and marks the end of the payload.
  std::string line = json::compact(payload);
  line += '\n';
  return line;
}

}  // namespace nimbet::permission
