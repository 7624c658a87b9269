// Base64 with the URL-safe alphabet of RFC 4648 ("-" and "_") and no "=" padding, as JWT
// pieces use it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::base64 {

std::string encode_url(std::string_view bytes);

// Strict: any "=", a character outside the alphabet, a length that leaves a single digit, or
// non-zero left-over bits in the last digit make the text undecodable.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace nimbet::base64
