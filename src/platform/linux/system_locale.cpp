/*
 * Finds the system's default locale by reading LANG from two configuration files in order. The
 * first file that yields a value wins; an unreadable file, or one without a usable LANG, passes
 * the search on to the next.
 */
#include "platform/system_locale.h"

#include "core/files.h"

namespace nimbet::platform {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// LANG=<value> of a shell-style assignment file, quotes taken off.
std::optional<std::string> lang_of(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Trimmed again, since more blanks may follow "export".
    if (line.starts_with("export ")) line = trim_ascii(line.substr(7));
    if (!line.starts_with("LANG=")) continue;
    std::string_view v = trim_ascii(line.substr(5));
    // Takes off one matching pair: "C" in quotes becomes C, while a lone quote stays because the
    // size must be at least 2.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    found = std::string(v);  // the last assignment wins, as in a shell
  }
  // A last LANG= with nothing after it cancels earlier ones.
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace

LinuxSystemLocale::LinuxSystemLocale() : files_{"/etc/locale.conf", "/etc/default/locale"} {}

std::optional<std::string> LinuxSystemLocale::default_locale() const {
  for (const auto& f : files_) {
    auto text = files::read_file(f);
    if (!text) continue;
    if (auto lang = lang_of(*text)) return lang;
  }
  return std::nullopt;
}

}  // namespace nimbet::platform
