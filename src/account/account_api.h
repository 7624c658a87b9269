// The account service's base address.
#pragma once
#include <string>

namespace nimbet::account {

// Built in: an https address of the service's host, no path, no trailing slash.
inline constexpr const char* kBuiltInApiBaseUrl = "https://api.nimbet.app";

// NT_SERVER_URL when set (taken unchanged, not trimmed), else the built-in address; read
// anew at every call.
std::string api_base_url();

}  // namespace nimbet::account
