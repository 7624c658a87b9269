// Line-level edits of a TOML file that belongs to the user (Kimi's config.toml). The text is
// never parsed and written again: only whole lines of the hook tables go, so the user's
// comments, layout and keys stay as they were.
#pragma once
#include <string>
#include <string_view>

namespace nimbet::tools {

// `text` as a TOML basic string: in double quotes, "\" and `"` escaped with a backslash,
// control characters as \b \t \n \f \r or \uXXXX.
std::string toml_basic_string(std::string_view text);

// Drops a root `hooks = …` key (before the first table header) whose value is not an array
// with elements: an empty array, also over several lines, or a value of another kind. The
// lines come back joined with line feeds (CR LF read as LF), no line feed after the last.
std::string remove_root_hooks_key(std::string_view text);
// True when the root part holds a `hooks` key whose value is an array with elements, which
// `[[hooks]]` tables cannot be added to.
bool has_root_hooks_array(std::string_view text);

// Drops every `[[hooks]]` or `[hooks.…]` section (its header and the lines up to the next
// header) one of whose lines contains `needle`. Lines as for remove_root_hooks_key.
std::string remove_managed_toml_hooks(std::string_view text, std::string_view needle);

}  // namespace nimbet::tools
