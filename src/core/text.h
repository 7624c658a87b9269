// Text helpers: character-based cuts, Unicode trimming, hashes, debug forms for log lines.
// Every count is in Unicode scalar values, never bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace nimbet::text {

// First `n` characters of `s` (all of it when shorter).
std::string take_chars(std::string_view s, std::size_t n);

// `s` unchanged when it has at most `max` characters, else its first `max` followed by "…".
std::string cut_with_ellipsis(std::string_view s, std::size_t max);

// Strips Unicode White_Space from both ends (or one).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

using utf8::char_count;
using utf8::lossy;

// FNV-1a 64 over the bytes, as 16 lower-case hex digits.
uint64_t fnv1a64(std::string_view bytes);
std::string fnv1a_hex(std::string_view bytes);

std::string ascii_lower(std::string_view s);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Debug form used in log lines: "quoted" with backslash escapes.
std::string debug_quoted(std::string_view s);
// `Some("…")` or `None`.
std::string debug_opt(const std::optional<std::string>& v);
// `Some(123)` or `None`.
template <class T>
std::string debug_opt_num(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace nimbet::text
