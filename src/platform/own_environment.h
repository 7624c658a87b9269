// Environment variables this program sets for the libraries it loads, and the environment
// the programs it starts inherit instead: ours without those.
//
// Linux: `environ`. Set the variables before any thread starts; the environment is not
// guarded.
#pragma once
#include <string>
#include <vector>

namespace nimbet::platform {

// Sets `name` to `value` for this process, unless the environment already has it (the user's
// choice stands, and is passed on as before).
void set_own_variable(const char* name, const char* value);

// This process's environment as "NAME=value" entries, less what set_own_variable set.
std::vector<std::string> inherited_environment();

// The same, as the null-ended array exec takes; it points into `entries`.
std::vector<char*> environment_array(std::vector<std::string>& entries);

}  // namespace nimbet::platform
