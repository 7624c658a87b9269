// Standard reason phrases of HTTP status codes, for error texts ("HTTP 404 Not Found").
#pragma once
#include <string>
#include <string_view>

namespace nimbet::http_reason {

// The standard phrase of `status`, or "" when it has none.
std::string_view phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a status without a phrase.
std::string status_text(int status);

}  // namespace nimbet::http_reason
