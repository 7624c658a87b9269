/*
 * Copies the process environment into owned strings and answers by linear scan; get, set and unset
 * share one name test, so they agree on what a name matches. When a name occurs twice, get and set
 * act on the first entry, while unset removes them all.
 */
#include "env.h"

#include "core/utf8.h"

extern char** environ;

namespace nimbet::launcher {

namespace {
bool entry_is(const std::string& entry, std::string_view name) {
  // The size test comes first so that indexing stays in bounds. For the name PATH, "PATH=/bin"
  // matches and "PATHEXT=x" does not, since its byte 4 is 'E'.
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         std::string_view(entry).substr(0, name.size()) == name;
}
}  // namespace

Env Env::from_process() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Entries without "=" cannot be looked up or passed on by name.
    if (kv.find('=') == std::string_view::npos || kv.front() == '=') continue;
    entries.emplace_back(kv);
  }
  return Env(std::move(entries));
}

std::optional<std::string> Env::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (entry_is(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> Env::get_text(std::string_view name) const {
  auto v = get(name);
  if (v && !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

void Env::set(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  for (auto& e : entries_) {
    if (entry_is(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void Env::unset(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) { return entry_is(e, name); });
}

std::vector<char*> Env::envp() const {
  std::vector<char*> out;
  out.reserve(entries_.size() + 1);
  // These pointers alias the strings in entries_; the cast only meets the char* type that exec
  // calls take.
  for (const auto& e : entries_) out.push_back(const_cast<char*>(e.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace nimbet::launcher
