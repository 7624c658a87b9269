// Line rules, message building and the JSON Lines formats of the agent tools.
#include <string>

#include "core/json_reader.h"
#include "core/text.h"
#include "state/state_transcript_formats.h"
#include "state/state_transcript_scan.h"

namespace nimbet::state {

using namespace tj;

// Turns transcripts with one JSON value per line into the newest message or reply, with one reader
// per format. Most readers give scan_newest a callback that returns nullopt to move on to an older
// line, or done(...) to stop, even with an empty result. First passes end in
// make_transcript_message, which trims the text and can still reject it; second passes stop at a
// user line, so a reply from an earlier turn is not returned. The lines are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> transcript_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stopping at the end of the text is what avoids an empty last line: "a\r\nb\n" gives "a" and
  // "b", while the blank line inside "a\n\nb" is kept and counts in the line index.
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A last line without a line feed keeps a trailing carriage return, which JSON accepts as
      // white space.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// When only the tail of a file was read, its first line may start in the middle of a value. Such a
// piece normally fails to parse, and the readers skip it like other broken lines.
std::optional<nlohmann::json> parse_transcript_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Takes the first usable piece in array order. From a "tool_use" element, a "text" element holding
// only spaces and a "text" element holding "hi", the result is "hi".
std::optional<std::string> content_text(const nlohmann::json& content) {
  if (content.is_string()) return nonblank(&content);
  if (content.is_array()) {
    for (const Json& e : content) {
      const std::string* type = str(get(e, "type"));
      // A "type" that is not a string counts as absent, so such an element remains eligible.
      const bool eligible =
          !type || *type == "text" || *type == "message" || *type == "input_text" || *type == "output_text";
      if (!eligible) continue;
      if (auto t = nonblank(get(e, "text"))) return t;
    }
    return std::nullopt;
  }
  if (content.is_object()) return nonblank(get(content, "text"));
  return std::nullopt;
}

// The id is not checked and may be empty. Callers that wrap a none from here in done(...) end
// their scan with no message instead of trying an older line.
std::optional<TranscriptMessage> make_transcript_message(std::string_view role, std::string_view id,
                                                         std::string_view text) {
  if (role != "user" && role != "assistant") return std::nullopt;
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  return TranscriptMessage{std::string(id), std::string(role), std::string(t)};
}

namespace {

using MessageOutcome = Outcome<TranscriptMessage>;
using ReplyOutcome = Outcome<TranscriptReply>;

// The role named by `value` among the two values the format uses, else none.
std::optional<std::string_view> role_of(const Json* value, std::string_view user_value,
                                        std::string_view assistant_value) {
  const std::string* s = str(value);
  if (!s) return std::nullopt;
  // The returned views point at string literals, so they stay valid after the JSON value is gone.
  if (*s == user_value) return std::string_view("user");
  if (*s == assistant_value) return std::string_view("assistant");
  return std::nullopt;
}

// An empty array gives false, and so does a single element of another type, which keeps user
// messages that mix tool results and text.
bool only_tool_results(const Json& content) {
  if (!content.is_array() || content.empty()) return false;
  for (const Json& e : content) {
    if (!str_is(get(e, "type"), "tool_result")) return false;
  }
  return true;
}

// Cursor wraps typed prompts in <user_query> tags.
std::string strip_user_query(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>";
  constexpr std::string_view kClose = "</user_query>";
  const std::string_view t = text::trim(text);
  // Both tags must be present at the very ends, and the length check keeps the subtraction below
  // from wrapping. For "<user_query>fix it</user_query>", 31 - 12 - 13 leaves the 6 characters of
  // "fix it".
  if (t.size() >= kOpen.size() + kClose.size() && t.starts_with(kOpen) && t.ends_with(kClose)) {
    return std::string(text::trim(t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size())));
  }
  // Text without the pair of tags comes back unchanged, not even trimmed.
  return std::string(text);
}

// Cursor ends redacted replies with a "[REDACTED]" line.
std::string strip_redacted_suffix(std::string_view text) {
  constexpr std::string_view kMark = "[REDACTED]";
  const std::string_view t = text::trim_end(text);
  if (t.ends_with(kMark)) {
    const std::string_view before = t.substr(0, t.size() - kMark.size());
    // The mark is removed only when it has the last line to itself: "Done.\n[REDACTED]" becomes
    // "Done.", but "Done. [REDACTED]" stays whole. The mark alone yields an empty string, which
    // callers must handle. Only one mark is removed per call.
    if (before.empty() || before.back() == '\n' || before.back() == '\r') return std::string(text::trim_end(before));
  }
  return std::string(text);
}

// Second passes of Gemini and Copilot: pieces joined by line feeds, then trimmed.
std::optional<std::string> joined_text(const Json* content, bool bare_strings) {
  if (!content) return std::nullopt;
  std::string out;
  if (content->is_string()) {
    out = *str(content);
  } else if (content->is_array()) {
    for (const Json& e : *content) {
      // The element's type is not looked at, so a "text" string counts whatever kind of element
      // holds it.
      const std::string* piece = str(get(e, "text"));
      // With bare_strings, ["a","b"] gives "a\nb"; without it, the same array gives none.
      if (!piece && bare_strings) piece = str(&e);
      if (!piece) continue;
      // The test looks at the output so far, so empty leading pieces add no line feed: "" then "a"
      // gives "a", while "a", "", "b" gives "a\n\nb".
      if (!out.empty()) out += '\n';
      out += *piece;
    }
  } else {
    return std::nullopt;
  }
  const std::string_view t = text::trim(out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first element of an array whose `kind_key` is one of `kinds` and whose `text_key` is a
// non-blank string, trimmed.
std::optional<std::string> first_text_element(const Json* array, std::string_view kind_key,
                                              std::initializer_list<std::string_view> kinds,
                                              std::string_view text_key) {
  if (!array || !array->is_array()) return std::nullopt;
  for (const Json& e : *array) {
    const std::string* kind = str(get(e, kind_key));
    // Stricter than content_text: an element that does not name its kind is skipped.
    if (!kind) continue;
    bool wanted = false;
    for (std::string_view k : kinds) wanted = wanted || *kind == k;
    if (!wanted) continue;
    // A wanted element with blank text does not end the search; a later one may still match.
    if (auto t = nonblank(get(e, text_key))) return t;
  }
  return std::nullopt;
}

}  // namespace

// ---- first passes ----

std::optional<TranscriptMessage> latest_message_claude(std::string_view text, std::string_view role_filter) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    const auto role = role_of(get(v, "type"), "user", "assistant");
    // Lines of the unwanted role are skipped, not stopped at, so the filter "user" reaches the
    // newest prompt behind later replies.
    if (!role || (!role_filter.empty() && *role != role_filter)) return std::nullopt;
    const Json* message = get(v, "message");
    const Json* content = get(message, "content");
    if (!content) return std::nullopt;
    if (*role == "user" && only_tool_results(*content)) return std::nullopt;
    auto t = content_text(*content);
    if (!t) return std::nullopt;
    // The message's own id comes first; the line's uuid and timestamp are used only when it is
    // missing or not a string.
    const std::string id = id_chain({get(message, "id"), get(v, "uuid"), get(v, "timestamp")});
    return done(make_transcript_message(*role, id, *t));
  });
}

std::optional<TranscriptMessage> latest_message_cursor(std::string_view text, std::string_view role_filter) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t index) -> MessageOutcome {
    const auto role = role_of(get(v, "role"), "user", "assistant");
    if (!role || (!role_filter.empty() && *role != role_filter)) return std::nullopt;
    const Json* message = obj(v, "message");
    if (!message) return std::nullopt;
    auto t = content_text_of(get(message, "content"));
    if (!t) return std::nullopt;
    // Line numbers count from the first line of the text read, not of the file.
    const std::string fallback = "cursor:" + std::string(*role) + ":" + std::to_string(index + 1);
    // For a user line at index 2 the fallback is "cursor:user:3". Once a file outgrows the tail
    // that is read, the same message can get a different number.
    const std::string id = id_chain({get(v, "id"), get(v, "messageId"), get(v, "parentId")}, fallback);
    // The cleaning depends on the role, so a prompt that ends in the redaction mark keeps it, and
    // a reply that quotes the query tags keeps them.
    const std::string body = *role == "user" ? strip_user_query(*t) : strip_redacted_suffix(*t);
    // A newest message that is blank once processed ends the pass.
    return done(make_transcript_message(*role, id, body));
  });
}

std::optional<TranscriptMessage> latest_message_codex(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    const Json* payload = obj(v, "payload");
    if (!payload) return std::nullopt;
    const std::string* type = str(get(v, "type"));
    if (!type) return std::nullopt;
    // Prompts are taken only from "event_msg" lines; a "response_item" with the role "user" is
    // passed over by this reader.
    if (*type == "event_msg" && str_is(get(payload, "type"), "user_message")) {
      if (const std::string* m = str(get(payload, "message"))) {
        // Returned as is: a blank newest prompt ends the pass.
        return done(make_transcript_message("user", id_chain({get(v, "timestamp")}), *m));
      }
      // Without a string "message" the line is skipped, and the scan goes on to older lines.
      return std::nullopt;
    }
    // The payload must be a "message", so reasoning and other item types are left to
    // latest_reply_codex.
    if (*type == "response_item" && str_is(get(payload, "type"), "message") &&
        str_is(get(payload, "role"), "assistant")) {
      auto t = content_text_of(get(payload, "content"));
      if (!t) return std::nullopt;
      return done(make_transcript_message("assistant", id_chain({get(v, "timestamp")}), *t));
    }
    return std::nullopt;
  });
}

std::optional<TranscriptMessage> latest_message_pi(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    // The type is on the line itself, while role and content are one level down in "message"; the
    // id comes from the line again.
    if (!str_is(get(v, "type"), "message")) return std::nullopt;
    const Json* message = obj(v, "message");
    if (!message) return std::nullopt;
    const auto role = role_of(get(message, "role"), "user", "assistant");
    if (!role) return std::nullopt;
    auto t = content_text_of(get(message, "content"));
    if (!t) return std::nullopt;
    return done(make_transcript_message(*role, id_chain({get(v, "id")}), *t));
  });
}

std::optional<TranscriptMessage> latest_message_kiro(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    // The kind alone decides the role, so lines of other kinds are skipped before their data is
    // looked at.
    const auto role = role_of(get(v, "kind"), "Prompt", "AssistantMessage");
    if (!role) return std::nullopt;
    const Json* data = obj(v, "data");
    if (!data) return std::nullopt;
    // The order sets the priority: "prompt" and "text" are consulted only when "content" yields no
    // usable text.
    auto t = content_text_of(get(data, "content"));
    if (!t) t = content_text_of(get(data, "prompt"));
    if (!t) t = content_text_of(get(data, "text"));
    if (!t) return std::nullopt;
    return done(make_transcript_message(*role, id_chain({get(data, "message_id"), get(v, "id")}), *t));
  });
}

std::optional<TranscriptMessage> latest_message_gemini(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    // This format names the assistant "gemini"; role_of maps that to "assistant", the only reply
    // role make_transcript_message accepts.
    const auto role = role_of(get(v, "type"), "user", "gemini");
    if (!role) return std::nullopt;
    auto t = content_text_of(get(v, "content"));
    if (!t) return std::nullopt;
    return done(make_transcript_message(*role, id_chain({get(v, "id")}), *t));
  });
}

std::optional<TranscriptMessage> latest_message_copilot(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    const auto role = role_of(get(v, "type"), "user.message", "assistant.message");
    if (!role) return std::nullopt;
    const Json* data = obj(v, "data");
    if (!data) return std::nullopt;
    auto t = content_text_of(get(data, "content"));
    if (!t) return std::nullopt;
    // The message id inside "data" is preferred to the id of the surrounding event line.
    return done(make_transcript_message(*role, id_chain({get(data, "messageId"), get(v, "id")}), *t));
  });
}

std::optional<TranscriptMessage> latest_message_reasonix(std::string_view text) {
  const auto lines = transcript_lines(text);
  for (std::size_t i = lines.size(); i-- > 0;) {
    // Trimming also removes Unicode white space that the JSON grammar does not allow around a
    // value, so a line padded with it can still parse.
    const std::string_view line = text::trim(lines[i]);
    if (line.empty()) continue;
    auto v = parse_transcript_line(line);
    if (!v) continue;
    const auto role = role_of(get(*v, "role"), "user", "assistant");
    if (!role) continue;
    auto t = content_text_of(get(*v, "content"));
    // A message with no usable "content" is represented by its reasoning, so it is not skipped in
    // favour of an older one.
    if (!t) t = content_text_of(get(*v, "reasoning_content"));
    if (!t) continue;
    // The fallback uses the index from zero, counting blank and broken lines: the third line gives
    // "reasonix:2", where the Cursor reader would count 3.
    return make_transcript_message(*role, id_chain({get(*v, "id")}, "reasonix:" + std::to_string(i)), *t);
  }
  return std::nullopt;
}

std::optional<TranscriptMessage> latest_message_codebuddy(std::string_view text) {
  return scan_newest<TranscriptMessage>(text, [&](const Json& v, std::size_t) -> MessageOutcome {
    const auto role = role_of(get(v, "role"), "user", "assistant");
    if (!role) return std::nullopt;
    auto t = content_text_of(get(v, "content"));
    if (!t) return std::nullopt;
    // get tolerates a missing "providerData", so the chain simply moves on to the line's own id
    // and then its timestamp.
    const std::string id = id_chain({get(get(v, "providerData"), "messageId"), get(v, "id"), get(v, "timestamp")});
    return done(make_transcript_message(*role, id, *t));
  });
}

// ---- second passes ----

std::optional<TranscriptReply> latest_reply_kiro(std::string_view text) {
  return scan_newest<TranscriptReply>(text, [&](const Json& v, std::size_t) -> ReplyOutcome {
    const std::string* kind = str(get(v, "kind"));
    if (!kind) return std::nullopt;
    // Stops the pass with no reply: the final turn has none, and anything older answers an earlier
    // prompt.
    if (*kind == "Prompt") return done<TranscriptReply>(std::nullopt);
    const Json* data = obj(v, "data");
    if (*kind != "AssistantMessage" || !data) return std::nullopt;
    // Here the text sits under "data" in elements marked by "kind", as in
    // {"kind":"text","data":"hi"}. content_text looks for a "text" member and so finds nothing in
    // such an element.
    auto t = first_text_element(get(data, "content"), "kind", {"text"}, "data");
    if (!t) return std::nullopt;
    // Only the message id is used, so the id is empty when it is absent.
    return done<TranscriptReply>(TranscriptReply{id_chain({get(data, "message_id")}), std::move(*t)});
  });
}

std::optional<TranscriptReply> latest_reply_codex(std::string_view text) {
  return scan_newest<TranscriptReply>(text, [&](const Json& v, std::size_t) -> ReplyOutcome {
    if (!str_is(get(v, "type"), "response_item")) return std::nullopt;
    const Json* payload = obj(v, "payload");
    // A missing payload gives a null role, so the line is skipped on the next check.
    const std::string* role = str(get(payload, "role"));
    if (!role) return std::nullopt;
    // A user item of whatever payload type ends the pass, while roles other than "user" and
    // "assistant" are stepped over.
    if (*role == "user") return done<TranscriptReply>(std::nullopt);
    if (*role != "assistant") return std::nullopt;
    // Any payload type: reasoning items count here.
    auto t = first_text_element(get(payload, "content"), "type", {"text", "output_text"}, "text");
    if (!t) return std::nullopt;
    return done<TranscriptReply>(TranscriptReply{id_chain({get(v, "timestamp")}), std::move(*t)});
  });
}

std::optional<TranscriptReply> latest_reply_cursor(std::string_view text) {
  return scan_newest<TranscriptReply>(text, [&](const Json& v, std::size_t) -> ReplyOutcome {
    const std::string* role = str(get(v, "role"));
    if (!role) return std::nullopt;
    if (*role == "user") return done<TranscriptReply>(std::nullopt);
    if (*role != "assistant") return std::nullopt;
    // The element must say "text" as its type, and content given as a plain string is not
    // accepted.
    auto t = first_text_element(get(get(v, "message"), "content"), "type", {"text"}, "text");
    if (!t) return std::nullopt;
    std::string body = strip_redacted_suffix(*t);
    // This line ends the pass even when nothing is left of it.
    if (text::is_blank(body)) return done<TranscriptReply>(std::nullopt);
    // Unlike the first pass, no id is made from the line number, so this one can be empty.
    return done<TranscriptReply>(
        TranscriptReply{id_chain({get(v, "id"), get(v, "messageId"), get(v, "parentId")}), std::move(body)});
  });
}

std::optional<TranscriptReply> latest_reply_gemini(std::string_view text) {
  return scan_newest<TranscriptReply>(text, [&](const Json& v, std::size_t) -> ReplyOutcome {
    const std::string* type = str(get(v, "type"));
    if (!type) return std::nullopt;
    if (*type == "user") return done<TranscriptReply>(std::nullopt);
    if (*type != "gemini") return std::nullopt;
    // Joins the text of elements of every type, including types that content_text ignores, so this
    // pass can find a reply where the first found none.
    auto t = joined_text(get(v, "content"), /*bare_strings=*/false);
    if (!t) return std::nullopt;
    return done<TranscriptReply>(TranscriptReply{id_chain({get(v, "id")}), std::move(*t)});
  });
}

std::optional<TranscriptReply> latest_reply_copilot(std::string_view text) {
  return scan_newest<TranscriptReply>(text, [&](const Json& v, std::size_t) -> ReplyOutcome {
    const std::string* type = str(get(v, "type"));
    if (!type) return std::nullopt;
    if (*type == "user.message") return done<TranscriptReply>(std::nullopt);
    const Json* data = obj(v, "data");
    // Other event types are skipped, as is an assistant message without a "data" object; neither
    // ends the pass.
    if (*type != "assistant.message" || !data) return std::nullopt;
    auto t = joined_text(get(data, "content"), /*bare_strings=*/true);
    if (!t) return std::nullopt;
    return done<TranscriptReply>(TranscriptReply{id_chain({get(data, "messageId"), get(v, "id")}), std::move(*t)});
  });
}

std::optional<TranscriptReply> latest_reply_codebuddy(std::string_view text) {
  std::optional<TranscriptReply> found;
  const auto lines = transcript_lines(text);
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto v = parse_transcript_line(lines[i]);
    if (!v) continue;
    const std::string* role = str(get(*v, "role"));
    // The final turn starts here. If the text holds no user line, the walk goes on to its first
    // line.
    if (role && *role == "user") break;
    // A line with the assistant role is passed over even if its type is "reasoning"; only lines
    // without either role are considered below.
    if (role && *role == "assistant") continue;
    if (!str_is(get(*v, "type"), "reasoning")) continue;
    auto t = first_text_element(get(*v, "rawContent"), "type", {"text", "reasoning_text"}, "text");
    if (!t) continue;
    // Older reasoning of the same turn replaces newer: the turn's first thought wins.
    found = TranscriptReply{id_chain({get(get(*v, "providerData"), "messageId"), get(*v, "id")}), std::move(*t)};
  }
  // With reasoning lines "R1" and then "R2" after the last prompt, the walk stores "R2", then
  // overwrites it, and returns "R1". It is none when the turn has no usable reasoning.
  return found;
}

}  // namespace nimbet::state
