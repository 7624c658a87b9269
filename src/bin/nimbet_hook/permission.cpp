/*
 * Translates a permission decision into the reply that the calling agent tool understands.
 * handle_permission first tries answer_ask_user_question, which handles a picked answer to a
 * question, and when that yields nothing it calls build_decision_output. The latter is a chain of
 * rules in which the first match wins, so their order matters. The result says whether to print
 * JSON, print text or stay silent. Nothing here does I/O or keeps state.
 */
#include "bin/nimbet_hook/permission.h"

#include "core/text.h"

namespace nimbet::hook {

namespace {

DecisionOutput json_out(Json v) { return {DecisionOutput::Kind::Json, std::move(v), {}}; }
DecisionOutput silent() { return {DecisionOutput::Kind::Silent, {}, {}}; }

// An absent decision matches no word, so `allow`, `deny` and `pass` below can all be false.
bool is(const OptText& decision, std::string_view word) { return decision && *decision == word; }

}  // namespace

Json permission_decision_output(std::string_view event, std::string_view decision, std::string_view reason) {
  return Json{{"hookSpecificOutput",
               {{"hookEventName", event}, {"permissionDecision", decision}, {"permissionDecisionReason", reason}}}};
}

// The flag adds the standard deny reason; without it the reason member is left out altogether
// rather than sent empty.
Json hook_specific_output(std::string_view event, std::string_view decision, bool with_deny_reason) {
  if (with_deny_reason) return permission_decision_output(event, decision, kDenyReason);
  return Json{{"hookSpecificOutput", {{"hookEventName", event}, {"permissionDecision", decision}}}};
}

DecisionOutput build_decision_output(std::string_view source, bool named_is_cursor, bool has_cursor_version,
                                     const OptText& decision, std::string_view event,
                                     const OptText& hook_event_name) {
  const bool allow = is(decision, "allow"), deny = is(decision, "deny"), pass = is(decision, "passthrough");
  // Echoes the payload's own hook_event_name and uses the fallback only when there is none. This
  // can differ from `event`, which run_hook may have taken from another key or the command line.
  auto event_or = [&](std::string_view fallback) { return std::string(hook_event_name.value_or(std::string(fallback))); };

  // Tested first because it depends on the name given on the command line, not on `source`, which
  // run_hook may have changed to "cursor" since.
  if (named_is_cursor) {
    if (deny)
      return json_out({{"agent_message", kDenyReason}, {"permission", "deny"}, {"user_message", kCursorDenyMessage}});
    return json_out({{"permission", "allow"}});
  }
  // Reached when the payload shows Cursor but the hook was started under another name: the reply
  // uses the hookSpecificOutput form. No later rule matches source "cursor", so this one has to
  // catch the case.
  if (has_cursor_version) return json_out(hook_specific_output("PreToolUse", deny ? "deny" : "allow", deny));

  if (source == "kiro" || source == "reasonix") {
    // handle_permission prints this text on standard error and exits with 2; the silent result
    // exits with 0 and no output.
    if (deny) return {DecisionOutput::Kind::Text, {}, kDenyReason};
    return silent();
  }
  if (source == "kimi") {
    if (deny) return json_out(hook_specific_output(event_or("PreToolUse"), "deny", true));
    return silent();
  }
  if (source == "codex") {
    const std::string e = event_or("PermissionRequest");
    if (allow) return json_out({{"hookSpecificOutput", {{"decision", {{"behavior", "allow"}}}, {"hookEventName", e}}}});
    if (deny)
      return json_out({{"hookSpecificOutput",
                        {{"decision", {{"behavior", "deny"}, {"message", kDenyReason}}}, {"hookEventName", e}}}});
    // With neither allow nor deny, the reply names the event but holds no decision member.
    return json_out({{"hookSpecificOutput", {{"hookEventName", e}}}});
  }
  if (source == "cline") {
    if (deny) return json_out({{"cancel", true}, {"errorMessage", kDenyReason}});
    return json_out({{"cancel", false}});
  }
  if (source == "gemini") {
    if (deny) return json_out({{"decision", "deny"}, {"reason", kDenyReason}});
    return json_out({{"decision", "allow"}});
  }
  if (source == "copilot") {
    // This event takes a behavior and message pair, while copilot's other events take
    // permissionDecision. The auto-allow of report_intent in handle_permission makes the same
    // split, so the two should change together.
    if (event == "permissionRequest") {
      if (deny) return json_out({{"behavior", "deny"}, {"message", kDenyReason}});
      return json_out({{"behavior", "allow"}});
    }
    if (deny) return json_out({{"permissionDecision", "deny"}, {"permissionDecisionReason", kDenyReason}});
    if (pass) return json_out({{"permissionDecision", "ask"}});
    return json_out({{"permissionDecision", "allow"}});
  }
  if (source == "qoder" || source == "codebuddy") {
    const std::string e = event_or("PreToolUse");
    if (deny) return json_out(hook_specific_output(e, "deny", true));
    return json_out(hook_specific_output(e, pass ? "ask" : "allow", false));
  }
  if (source == "workbuddy") {
    const std::string e = event_or("PreToolUse");
    if (deny) {
      Json out = hook_specific_output(e, "deny", true);
      // The verdict is given twice, nested in hookSpecificOutput and at the top level, and
      // "continue" is false only for a deny. Keep both copies in step when changing one.
      out["continue"] = false;
      out["permissionDecision"] = "deny";
      out["permissionDecisionReason"] = kDenyReason;
      return json_out(std::move(out));
    }
    if (pass) {
      Json out = permission_decision_output(e, "ask", kPassReason);
      out["continue"] = true;
      out["permissionDecision"] = "ask";
      out["permissionDecisionReason"] = kPassReason;
      return json_out(std::move(out));
    }
    Json out = hook_specific_output(e, "allow", false);
    out["continue"] = true;
    out["permissionDecision"] = "allow";
    return json_out(std::move(out));
  }
  // No rule for this source. The caller then applies its default: an "ask" for passthrough,
  // otherwise the server's answer as it came.
  return {};
}

// Takes the first key that holds non-blank text, trimmed: {"label": " ", "value": "Yes "} gives
// "Yes". A blank or non-string member does not end the search.
OptText option_label(const Json& option) {
  if (option.is_string()) {
    auto t = text::trim(option.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  for (const char* key : {"label", "value", "text", "description"}) {
    const Json* v = member(option, key);
    if (!v || !v->is_string()) continue;
    auto t = text::trim(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Options without a label are left out and later ones move up: "A", {}, "B" gives A at 0 and B at
// 1.
std::vector<std::string> question_option_labels(const Json& options) {
  std::vector<std::string> labels;
  if (!options.is_array()) return labels;
  for (const Json& o : options) {
    if (auto l = option_label(o)) labels.push_back(std::move(*l));
  }
  return labels;
}

// Allows the call with the chosen answer written into its input. For the first question "Color?"
// with options "Red" and "Green", "answer:1" picks "Green" and adds answers {"Color?": "Green"}.
// Anything that does not fit returns nothing, and the caller goes on to build_decision_output.
// Only the first question is answered.
std::optional<Json> answer_ask_user_question(std::string_view source, std::string_view tool_name,
                                             const Json& tool_input, const OptText& decision, const Json& payload) {
  const std::string src = text::ascii_lower(source);
  if (src != "claude" && src != "claude-code") return std::nullopt;
  if (!text::equals_ascii_ci(tool_name, "AskUserQuestion")) return std::nullopt;
  if (!decision || decision->size() < 7) return std::nullopt;
  const std::string_view d = *decision;
  if (!d.starts_with("answer:") && !d.starts_with("choice:")) return std::nullopt;
  // Both prefixes are 7 characters long, so the same offset reaches the zero-based index.
  auto index = parse_unsigned(d.substr(7), 10, UINT64_MAX);
  if (!index) return std::nullopt;

  const Json* questions = member(tool_input, "questions");
  if (!questions || !questions->is_array() || questions->empty()) return std::nullopt;
  const Json& first = questions->front();
  const Json* question = member(first, "question");
  if (!question || !question->is_string()) return std::nullopt;
  const std::string q(text::trim(question->get_ref<const std::string&>()));
  if (q.empty()) return std::nullopt;
  const Json* options = member(first, "options");
  if (!options || !options->is_array()) return std::nullopt;
  // The index counts the options the user was shown (those with a label), as the phone's
  // prompt lists them; the raw array may hold options without one.
  const auto labels = question_option_labels(*options);
  // An index past the end gives no answer rather than a wrong option.
  if (*index >= labels.size()) return std::nullopt;

  // Works on a copy, so the other input members reach the tool unchanged. Earlier answers are kept
  // too, except one under the same question text, which is replaced.
  Json updated = tool_input;
  Json answers = Json::object();
  if (const Json* old = member(tool_input, "answers"); old && old->is_object()) answers = *old;
  answers[q] = labels[*index];
  updated["answers"] = std::move(answers);
  const std::string event = value_as_string(member(payload, "hook_event_name")).value_or("PermissionRequest");
  return Json{{"hookSpecificOutput",
               {{"decision", {{"behavior", "allow"}, {"updatedInput", std::move(updated)}}}, {"hookEventName", event}}}};
}

}  // namespace nimbet::hook
