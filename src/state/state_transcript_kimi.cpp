// Formats that do not keep one message per line: the conversation document of "cline" and
// "hermes", and the Kimi transcript with its turn events.
#include <array>
#include <string>

#include "core/json_reader.h"
#include "core/text.h"
#include "state/state_transcript_formats.h"
#include "state/state_transcript_scan.h"

namespace nimbet::state {

using namespace tj;

namespace {

// Finds the newest message or reply where one line does not simply hold one message. A
// conversation document is parsed whole and its "messages" array is walked backwards. Kimi lines
// go through scan_newest, which tries a plain "role" shape before kimi_typed_message.
// latest_reply_kimi instead gathers text, id and tool call from separate event lines of the final
// turn, using tool_call_summary when there is no text.
constexpr std::array<std::string_view, 7> kToolSummaryKeys = {"command", "file_path", "path",   "url",
                                                              "query",   "description", "pattern"};

// One element of another type makes this false, so a user message that mixes tool results with
// text still counts. An empty array is false too.
bool only_tool_results(const Json* content) {
  if (!content || !content->is_array() || content->empty()) return false;
  for (const Json& e : *content) {
    if (!str_is(get(e, "type"), "tool_result")) return false;
  }
  return true;
}

// Kimi's typed shape: a "message" object with a string "type" and an optional "payload".
std::optional<TranscriptMessage> kimi_typed_message(const Json& line) {
  const Json* message = obj(line, "message");
  const std::string* type = str(get(message, "type"));
  if (!type) return std::nullopt;
  std::string_view role;
  if (*type == "Prompt" || *type == "UserPrompt" || *type == "UserMessage") {
    role = "user";
  } else if (*type == "AssistantMessage") {
    role = "assistant";
  } else {
    return std::nullopt;
  }
  const Json* payload = get(message, "payload");
  // get accepts a null payload, so a message without one falls through to its own "content" and
  // "text".
  auto t = content_text_of(get(payload, "content"));
  if (!t) t = content_text_of(get(payload, "text"));
  if (!t) t = content_text_of(get(payload, "prompt"));
  if (!t) t = content_text_of(get(message, "content"));
  if (!t) t = content_text_of(get(message, "text"));
  if (!t) return std::nullopt;
  // Only strings are taken, so a numeric timestamp is passed over and the id can end up empty.
  const std::string id = id_chain({get(payload, "message_id"), get(payload, "id"), get(line, "timestamp")});
  return make_transcript_message(role, id, *t);
}

}  // namespace

std::optional<TranscriptMessage> latest_message_document(std::string_view text) {
  // The document must be complete: a truncated one fails to parse and gives none.
  auto doc = parse_transcript_line(text);
  if (!doc) return std::nullopt;
  const Json* messages = get(*doc, "messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const Json& m = *it;
    const std::string* role = str(get(m, "role"));
    if (!role || (*role != "user" && *role != "assistant")) continue;
    const Json* content = get(m, "content");
    if (*role == "user" && only_tool_results(content)) continue;
    auto t = content_text_of(content);
    if (!t) continue;
    return make_transcript_message(*role, id_chain({get(m, "id")}), *t);
  }
  return std::nullopt;
}

std::optional<TranscriptMessage> latest_message_kimi(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> Outcome<TranscriptMessage> {
    if (const std::string* role = str(get(v, "role"))) {
      // Another role skips the whole line, without trying the typed shape.
      if (*role != "user" && *role != "assistant") return std::nullopt;
      auto t = content_text_of(get(v, "content"));
      if (!t) t = content_text_of(get(v, "text"));
      if (!t) t = content_text_of(get(v, "message"));
      if (t) {
        const std::string id = id_chain({get(v, "id"), get(v, "message_id"), get(v, "timestamp")});
        return done(make_transcript_message(*role, id, *t));
      }
    }
    // Also reached by a line with a valid role but no usable text.
    if (auto m = kimi_typed_message(v)) return done(std::move(m));
    return std::nullopt;
  });
}

// Walks from the newest line back and fills each slot once, so the newest value wins. For
// TurnBegin, text "A", text "B", StatusUpdate "m2", the result is id "m2" with text "B".
std::optional<TranscriptReply> latest_reply_kimi(std::string_view text) {
  std::string reply_text, reply_id, tool_summary, tool_id;
  const auto lines = transcript_lines(text);
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto v = parse_transcript_line(lines[i]);
    if (!v) continue;
    const Json* message = obj(*v, "message");
    if (!message) continue;
    const std::string* type = str(get(message, "type"));
    if (!type) continue;
    const Json* payload = get(message, "payload");
    // Older lines belong to an earlier turn. Without a TurnBegin in the text, the walk runs to its
    // first line.
    if (*type == "TurnBegin") break;
    if (*type == "ContentPart") {
      if (reply_text.empty() && str_is(get(payload, "type"), "text")) {
        if (auto t = nonblank(get(payload, "text"))) reply_text = std::move(*t);
      }
    } else if (*type == "StatusUpdate") {
      if (reply_id.empty()) {
        if (const std::string* id = str(get(payload, "message_id"))) reply_id = *id;
      }
    } else if (*type == "ToolCall") {
      if (tool_summary.empty()) {
        // A missing payload becomes a null value, for which the summary is none. The id is taken
        // only together with the summary, so both describe the same call.
        if (auto s = tool_call_summary(payload ? *payload : Json())) {
          tool_summary = std::move(*s);
          if (const std::string* id = str(get(payload, "id"))) tool_id = *id;
        }
      }
    }
  }
  // Text wins over a tool call, even when the call is newer.
  if (!reply_text.empty()) return TranscriptReply{std::move(reply_id), std::move(reply_text)};
  if (!tool_summary.empty()) return TranscriptReply{std::move(tool_id), std::move(tool_summary)};
  return std::nullopt;
}

std::optional<std::string> tool_call_summary(const nlohmann::json& payload) {
  const Json* function = get(payload, "function");
  const std::string* name = str(get(function, "name"));
  if (!name || name->empty()) return std::nullopt;
  std::string argument;
  const std::string* args = str(get(function, "arguments"));
  if (args && !args->empty()) {
    // The arguments are a string that itself holds JSON, hence the second parse. If it fails, the
    // name stands alone.
    if (auto parsed = json::parse(*args); parsed && parsed->is_object()) {
      // The table's order decides, not the order in the arguments: {"path":"a","command":"ls"}
      // yields "ls". A blank value passes on to the next key.
      for (std::string_view key : kToolSummaryKeys) {
        if (auto t = nonblank(get(*parsed, key))) {
          argument = std::move(*t);
          break;
        }
      }
    }
  }
  if (argument.empty()) return *name;
  return *name + ": " + argument;
}

}  // namespace nimbet::state
