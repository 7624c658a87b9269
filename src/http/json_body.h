// The one reader of JSON request bodies, shared by every POST route of the local server.
// A body must declare a JSON content type (subtype "json" or a "+json" suffix) and hold at
// most 2,097,152 bytes; it is then read whole by the route's own record reader. A refused
// body never reaches a handler: the server answers with one of the plain-text replies
// below and logs "Failed to deserialize Json from payload. Request path: {}" at debug.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nimbet::http {

inline constexpr uint64_t kJsonBodyLimit = 2'097'152;
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// One reply of the local server. Every reply goes out with a Content-Length, never chunked.
struct Reply {
  unsigned status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
};

Reply empty_reply(unsigned status = 200);
Reply text_reply(unsigned status, std::string body);  // text/plain; charset=utf-8
Reply json_reply(std::string body, unsigned status = 200);

// What the body rules read of a request's head.
struct BodyHead {
  std::optional<std::string> content_type;  // the Content-Type header, if any
  std::optional<uint64_t> content_length;   // the declared length, if any
};

// True for a media type whose subtype is "json" or ends in "+json" (ASCII case ignored),
// parameters allowed: "application/json; charset=utf-8", "application/x+json".
bool is_json_content_type(std::string_view content_type);

// The refusals decided before the body is read: 400 "Content type error", or 413 for a
// declared length above the limit.
std::optional<Reply> refuse_json_head(const BodyHead& head);

// 413 for a body that grew past the limit while it was read.
Reply refuse_body_overflow();
// 400 for a connection that failed while the body was read.
Reply refuse_body_read_error(std::string_view error);
// 400 for a body the route's reader refused; `reader_error` ends in " at line L column C".
Reply refuse_json_parse(std::string_view reader_error);

// The debug line of every refusal.
void log_body_refusal(std::string_view path);

// The whole rule set over a head and the body as it arrived in pieces (one piece for a
// body with a declared length, the chunks of a chunked one): the collected body, or the
// refusal. The route's reader runs afterwards (see refuse_json_parse).
std::expected<std::string, Reply> collect_json_body(const BodyHead& head, const std::vector<std::string_view>& pieces);

// Head rules, collection and the route's reader in one call.
template <class T, class Reader>
std::expected<T, Reply> read_json_body(const BodyHead& head, const std::vector<std::string_view>& pieces,
                                       Reader&& reader) {
  auto body = collect_json_body(head, pieces);
  if (!body) return std::unexpected(std::move(body.error()));
  Result<T> value = reader(std::string_view(*body));
  if (!value) return std::unexpected(refuse_json_parse(value.error()));
  return std::move(*value);
}

}  // namespace nimbet::http
