/*
 * Rewrites a Windows drive path as its WSL mount, so "C:\Users\me" becomes "/mnt/c/Users/me".
 */
#include <cctype>

#include "platform/wsl_facts.h"

namespace nimbet::platform {

std::optional<std::string> windows_to_wsl_path(std::string_view p) {
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  if (p.size() < 3) return std::nullopt;
  const auto drive = static_cast<unsigned char>(p[0]);
  // The separator is required: "C:me" is relative to the drive's current folder and has no fixed
  // place.
  if (!std::isalpha(drive) || drive >= 0x80 || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) return std::nullopt;
  std::string out = "/mnt/";
  out += static_cast<char>(std::tolower(drive));
  for (char c : p.substr(2)) out += c == '\\' ? '/' : c;
  return out;
}

}  // namespace nimbet::platform
