// Errors are plain texts, prefixed with the step that failed ("send hello: ...").
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace nimbet {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// "step: message"
inline std::string prefixed(std::string_view step, std::string_view message) {
  std::string out(step);
  out += ": ";
  out += message;
  return out;
}

// Prefixes the error of `r` (if any) with the step name.
template <class T>
std::expected<T, std::string> with_step(std::string_view step, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(prefixed(step, r.error()));
  return r;
}

}  // namespace nimbet
