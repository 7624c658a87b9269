// The standard-input road of the hook program: the event's bytes as a JSON payload, and the
// /state body built from it. No network; the log path may be empty (no log).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "bin/nimbet_hook/util.h"

namespace nimbet::hook {

// Strips what tools and shells put before the JSON: white space, NUL, byte-order marks,
// replacement characters and a stray "?" in front of the opening bracket.
std::string_view clean_input(std::string_view raw);

bool contains_cursor_version(std::string_view text);

// Cursor may send a valid object followed by more text, or damaged JSON: first the first
// complete object with cursor_version, then the known fields read one by one.
std::optional<Json> recover_cursor_payload(std::string_view raw, const std::string& log);

// The payload of the (already UTF-8 checked) input: an empty object for blank input, else
// the parsed value, or for Cursor the recovered one; else the parser's error.
Result<Json> read_payload(std::string_view raw, std::string_view source, const std::string& log);

// The body the state path posts for `payload`.
Json state_body(std::string_view source, std::string_view event, const Json& payload, const std::string& log,
                const OptText& nt_tmux_session);

}  // namespace nimbet::hook
