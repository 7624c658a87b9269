// JSON text pieces the launcher writes by hand: it carries no JSON library.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::launcher {

// A JSON string literal of `text` (quotes included). `text` must be valid UTF-8;
// characters from U+007F up pass unchanged.
std::string json_string(std::string_view text);

// The number in decimal, or "null".
std::string json_opt_number(const std::optional<uint32_t>& n);

}  // namespace nimbet::launcher
