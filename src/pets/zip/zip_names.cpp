/*
 * Reduces an entry name to the list of path components below the destination, or refuses it,
 * treating both slash styles as separators on every platform.
 */
#include "pets/zip/zip_names.h"

namespace nimbet::pets::zip {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_sep(name.front())) return std::nullopt;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a/b/../c" gives {a, c}, while "a/../../c" is refused at the second "..". The <= lets an empty
  // last part through, which is dropped; names such as "" or "a/.." give an empty list, not a
  // refusal.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_sep(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

bool is_folder_name(std::string_view name) { return !name.empty() && is_sep(name.back()); }

}  // namespace nimbet::pets::zip
