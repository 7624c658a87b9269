// Entry names as paths below a destination folder. One normalisation serves both the check
// and the join, so the path that is checked is the path that is written.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::pets::zip {

// The components of a name that stays inside the destination: split on "/" and "\", empty
// and "." components dropped, ".." removing the one before it. None when the name holds
// NUL, begins with "/" or "\" or a drive ("C:"), or a ".." would climb above the top.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name);

// A name ending with "/" or "\" is a folder.
bool is_folder_name(std::string_view name);

}  // namespace nimbet::pets::zip
