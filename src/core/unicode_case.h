// Full Unicode lower-casing (ICU's root locale), for names and titles that are compared
// without regard to case. Lives in nimbet_core: the small programs link no ICU.
#pragma once
#include <string>
#include <string_view>

namespace nimbet::text {

// Full lower-case mapping of `s` (one character may become several); invalid UTF-8
// becomes U+FFFD. ASCII text takes the ASCII mapping without calling ICU.
std::string unicode_lower(std::string_view s);

}  // namespace nimbet::text
