// The newest-first line walk shared by the transcript readers.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "state/state_transcript_formats.h"
#include "state/state_transcript_json.h"

namespace nimbet::state::tj {

// What a reader decides about one line: nothing (go on with the older line), or the end of
// the pass with a result that may itself be none.
template <class T>
using Outcome = std::optional<std::optional<T>>;

template <class T>
Outcome<T> done(std::optional<T> result) {
  return Outcome<T>(std::in_place, std::move(result));
}

// Visits the lines newest first; `on_line(value, index)` sees each line that parses, with its
// index in the text read (0 for the first line).
template <class T, class F>
std::optional<T> scan_newest(std::string_view text, F&& on_line) {
  const auto lines = transcript_lines(text);
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto v = parse_transcript_line(lines[i]);
    if (!v) continue;
    Outcome<T> o = on_line(*v, i);
    if (o) return std::move(*o);
  }
  return std::nullopt;
}

// The value's trimmed text when it is a string that is not blank.
inline std::optional<std::string> nonblank(const Json* v) {
  const std::string* s = str(v);
  if (!s) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

inline std::optional<std::string> content_text_of(const Json* v) {
  return v ? content_text(*v) : std::nullopt;
}

}  // namespace nimbet::state::tj
