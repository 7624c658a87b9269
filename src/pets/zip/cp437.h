// Code page 437, the character set of zip entry names written without the UTF-8 flag.
#pragma once
#include <string>
#include <string_view>

namespace nimbet::pets::zip {

std::string cp437_to_utf8(std::string_view bytes);

}  // namespace nimbet::pets::zip
