/*
 * Decides whether a request body may be treated as JSON and words the plain-text refusals. The
 * head is judged first, by content type and then declared length; after that the pieces are joined
 * under the same size limit. Failures travel as a ready Reply, in an optional or as the error of
 * an expected, so a caller can send them unchanged. Parsing is left to the route's reader.
 */
#include "http/json_body.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace nimbet::http {

namespace {

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// An empty string is not a token, so "/json" and "application/" both fail the content type test.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Reply empty_reply(unsigned status) { return Reply{status, {}, {}}; }

Reply text_reply(unsigned status, std::string body) { return Reply{status, std::string(kTextPlain), std::move(body)}; }

Reply json_reply(std::string body, unsigned status) {
  return Reply{status, std::string(kApplicationJson), std::move(body)};
}

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole text. Parameters are dropped unread.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim_ows(essence);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string subtype = text::ascii_lower(essence.substr(slash + 1));
  // Only the outer blanks were trimmed, so "application / json" fails here, as does a second
  // slash, which lands in the subtype.
  if (!is_token(type) || !is_token(subtype)) return false;
  if (subtype == "json") return true;
  const auto plus = subtype.rfind('+');
  // For "x+json" the last plus is at 1 and the rest is "json", so it passes. A bare "+json" has
  // its plus at 0 and is refused.
  return plus != std::string::npos && plus > 0 && std::string_view(subtype).substr(plus + 1) == "json";
}

std::optional<Reply> refuse_json_head(const BodyHead& head) {
  // The type is judged before the length, so an oversized body of the wrong type gets 400, not
  // 413.
  if (!head.content_type || !is_json_content_type(*head.content_type)) return text_reply(400, "Content type error");
  if (head.content_length && *head.content_length > kJsonBodyLimit) {
    return text_reply(413, fmt::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).",
                                       *head.content_length, kJsonBodyLimit));
  }
  return std::nullopt;
}

Reply refuse_body_overflow() {
  return text_reply(413, fmt::format("JSON payload has exceeded limit ({} bytes).", kJsonBodyLimit));
}

Reply refuse_body_read_error(std::string_view error) {
  return text_reply(400, fmt::format("Error that occur during reading payload: {}", error));
}

Reply refuse_json_parse(std::string_view reader_error) {
  return text_reply(400, fmt::format("Json deserialize error: {}", reader_error));
}

void log_body_refusal(std::string_view path) {
  log::get("app_lib::http_server")->debug("Failed to deserialize Json from payload. Request path: {}", path);
}

std::expected<std::string, Reply> collect_json_body(const BodyHead& head, const std::vector<std::string_view>& pieces) {
  if (auto refusal = refuse_json_head(head)) return std::unexpected(std::move(*refusal));
  std::string body;
  for (std::string_view piece : pieces) {
    // Needed besides the head check because a chunked body declares no length. Testing before the
    // append keeps the string within the limit; exactly 2,097,152 bytes still pass.
    if (body.size() + piece.size() > kJsonBodyLimit) return std::unexpected(refuse_body_overflow());
    body.append(piece);
  }
  return body;
}

}  // namespace nimbet::http
