// Upper-case form of one character, as Unicode's default case conversion gives it
// (no locale; some characters become several, such as "ß" -> "SS").
#pragma once
#include <string>

namespace nimbet::hook {

std::u32string to_upper_char(char32_t c);

}  // namespace nimbet::hook
