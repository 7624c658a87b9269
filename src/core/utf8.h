// UTF-8 primitives with no dependencies beyond the standard library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::utf8 {

// Decodes the scalar at `pos`; on invalid input returns nullopt and sets `len` to the
// number of bytes to skip (the maximal invalid subpart, as WHATWG/Rust lossy decoding does).
std::optional<char32_t> decode(std::string_view s, std::size_t pos, std::size_t& len);

bool is_valid(std::string_view s);

// Invalid sequences become U+FFFD.
std::string lossy(std::string_view bytes);

void append(std::string& out, char32_t cp);

// Number of Unicode scalar values (the string must be valid UTF-8; invalid bytes count one each).
std::size_t char_count(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

}  // namespace nimbet::utf8
