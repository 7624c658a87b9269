// JSON writers. `nlohmann::json` keeps object keys in ascending byte order; use
// `nlohmann::ordered_json` where a record's fields have a fixed order.
// Texts are written as raw UTF-8; invalid bytes become U+FFFD instead of throwing.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbet::json {

template <class J>
std::string compact(const J& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two-space indent, ": " separators, "{}" and "[]" for empty containers, no final newline.
template <class J>
std::string pretty(const J& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value, or null when absent (for records whose optional fields are written as null).
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Compact JSON string literal of a text.
std::string quote(const std::string& s);

}  // namespace nimbet::json
