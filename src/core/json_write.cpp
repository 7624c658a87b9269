/*
 * Turns a text into a JSON string literal through a temporary JSON value.
 */
#include "core/json_write.h"

namespace nimbet::json {

std::string quote(const std::string& s) { return compact(nlohmann::json(s)); }

}  // namespace nimbet::json
