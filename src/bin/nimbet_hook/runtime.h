// Runtime services of the hook program: argument map, home folder, its own log file,
// character prefixes, JSON output and the one worker thread of a permission request.
// Nothing here keeps state between calls; nothing here ever fails the calling tool.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace nimbet::hook {

using Json = nlohmann::json;  // objects keep their members in ascending byte order of the keys

inline constexpr const char* kHookVersion = "0.4.2";

// Option name (camelCase of the words after "--") -> value ("true" when none follows).
using HookArgs = std::map<std::string, std::string>;

// `args` excludes the program path.
HookArgs parse_args(const std::vector<std::string>& args);
HookArgs parse_args(int argc, char** argv);

// HOME when set (even empty), else USERPROFILE when set, else "/tmp".
std::string home_dir();

// An environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Joins two path components the way the hook builds paths: an empty base gives `rest`,
// an absolute `rest` replaces the base, otherwise one "/" between them.
std::string join_path(std::string_view base, std::string_view rest);

// The log file is moved to "<path>.old" before an append once it is larger than this.
inline constexpr std::uintmax_t kLogRotateAbove = 10'485'759;

// "<secs>.<ms>Z"; "0.000Z" before 1970.
std::string log_time_text(std::chrono::system_clock::time_point t);

// Appends "<time> <message>\n" to the file: missing parent folders created 0700, a new file
// 0600 (it holds prompts), one open/write/close with O_APPEND so concurrent hook processes
// never interleave a line. Never reports.
void append_log(const std::string& path, std::string_view message);
void append_log_at(const std::string& path, std::string_view message,
                   std::chrono::system_clock::time_point now);

// Unsigned number in `radix` (10 or 16) with an optional leading "+", at most `max`:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<uint64_t> parse_unsigned(std::string_view s, int radix, uint64_t max);

// First `count` Unicode scalar values of `s` (never cuts a character).
std::string first_chars(std::string_view s, std::size_t count);

// Compact JSON, keys in byte order; "{}" when it cannot be written.
std::string compact_json(const Json& value);

// Writes compact_json(value) to standard output without a line feed and flushes.
// Returns the error text of a failed write or flush.
std::optional<std::string> print_json(const Json& value);
// Same for raw text on standard output.
std::optional<std::string> print_text(std::string_view text);

// Parses exactly one JSON value (white space around it only); at most 127 nested levels.
// Errors name the fault with line and column.
Result<Json> parse_json(std::string_view text);

// Per-call socket timeout (connect, each send, each receive).
using Timeout = std::chrono::nanoseconds;

// Runs `work` on a new detached thread and polls for its one result every 10 ms.
// A worker that ends without a result (it threw) gives "permission request worker ended".
Result<Json> post_in_worker_with(std::function<Result<Json>()> work);
// The same with http_post(url, body, timeout) as the work.
Result<Json> post_in_worker(const std::string& url, Json body, Timeout timeout);

}  // namespace nimbet::hook
