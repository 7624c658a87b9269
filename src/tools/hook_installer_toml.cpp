/*
 * Edits TOML text line by line instead of parsing it and writing it out again, so the user's
 * comments, order and spacing survive in the lines that are kept. Text is split into views, whole
 * lines are dropped, and the rest is joined again. One half deals with a `hooks` key in the root
 * part, before the first table header; the other drops whole hooks sections that contain a given
 * needle. The views point into the caller's text, which must outlive them.
 */
#include "tools/hook_installer_toml.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace nimbet::tools {

namespace {

// "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, while "a\n\n" gives "a" and
// "". Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

// Newlines go between lines only, so "a\r\nb\n" comes back as "a\nb". A caller that appends text
// must add the line break itself.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Calls `code(c)` for each character of the line outside quoted strings, up to a comment;
// returns where the comment starts (the line's length without one).
template <class F>
std::size_t scan_code(std::string_view line, F code) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // Only double-quoted TOML strings have escapes. Skipping the next character keeps \" from
      // closing the string; in single quotes a backslash is an ordinary character.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    } else {
      code(c);
    }
  }
  return line.size();
}

std::string_view without_comment(std::string_view line) { return line.substr(0, scan_code(line, [](char) {})); }

// Opening minus closing brackets and braces outside strings and comments.
int bracket_balance(std::string_view line) {
  // `[{ a = "]" }` gives 1: two opened, one closed, and the bracket in the string is not counted.
  // A positive sum means the value goes on in the next line.
  int balance = 0;
  scan_code(line, [&](char c) {
    if (c == '[' || c == '{') ++balance;
    if (c == ']' || c == '}') --balance;
  });
  return balance;
}

// A table header of the root scan: "[" first and a "]" somewhere.
bool starts_table(std::string_view line) {
  const auto t = trim_start(line);
  return t.starts_with('[') && t.find(']') != std::string_view::npos;
}

// `hooks = …`, also with the key quoted.
bool is_hooks_key_line(std::string_view line) {
  const auto t = trim_start(line);
  if (t.find('=') == std::string_view::npos) return false;
  for (std::string_view key : {"hooks", "\"hooks\"", "'hooks'"}) {
    // The "=" must follow the key directly or after spaces, so `hooks_dir = 1` and `hooks.x = 1`
    // do not match.
    if (t.starts_with(key) && trim_start(t.substr(key.size())).starts_with('=')) return true;
  }
  return false;
}

struct RootHooksKey {
  std::size_t first = 0, last = 0;  // line indexes, inclusive
  // False for an empty array and also for a value that is no array, such as a string or inline
  // table; remove_root_hooks_key deletes all of these.
  bool array_with_elements = false;
};

// The root `hooks` key of the lines before the first table header, if any. A value that
// spans lines (an array or inline table left open) is followed to its last line.
std::optional<RootHooksKey> find_root_hooks_key(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (starts_table(line)) return std::nullopt;  // the root part ends here
    // Looked for outside the comment, so `# hooks = []` is passed over.
    const auto eq = without_comment(line).find('=');
    if (eq == std::string_view::npos) continue;
    std::size_t last = i;
    int balance = bracket_balance(line.substr(eq + 1));
    while (balance > 0 && last + 1 < lines.size()) balance += bracket_balance(lines[++last]);
    if (!is_hooks_key_line(line)) {
      // Jumps to the value's last line, and the loop's ++i then steps past it. Otherwise a line
      // like `["a"],` inside a long array would pass for a table header and end the scan early.
      i = last;
      continue;
    }
    std::string value(line.substr(eq + 1));
    for (std::size_t j = i + 1; j <= last; ++j) value += "\n" + std::string(lines[j]);
    std::string plain;
    // Comments are cut line by line before the array is judged, so `[ # none` followed by `]`
    // still counts as empty.
    for (auto part : split_lines(value)) plain += std::string(without_comment(part)) + "\n";
    const auto v = trim(plain);
    bool elements = false;
    if (v.starts_with('[')) {
      const auto close = v.rfind(']');
      // "[ ]" leaves only a space between the brackets and is empty; "[1]" leaves "1" and has
      // elements. An array with no closing bracket counts as having elements, so it is not
      // deleted.
      elements = close == std::string_view::npos || !trim(v.substr(1, close - 1)).empty();
    }
    return RootHooksKey{i, last, elements};
  }
  return std::nullopt;
}

// A section header: [table] or [[array of tables]], a trailing comment allowed.
bool is_section_header(std::string_view line) {
  const auto t = trim(without_comment(line));
  return (t.starts_with("[[") && t.ends_with("]]")) || (t.starts_with('[') && t.ends_with(']'));
}

bool is_hooks_section_header(std::string_view line) {
  const auto t = trim(without_comment(line));
  // `[[hooks]]` and headers such as `[hooks.a]` count; a plain `[hooks]` does not.
  return t == "[[hooks]]" || (t.starts_with("[hooks.") && t.ends_with(']'));
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The unsigned value matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and be escaped as control characters. They are copied unchanged instead.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// An array with elements is left in place; has_root_hooks_array tells the caller about that case.
// Line endings are normalised by the split and join even when no key is found.
std::string remove_root_hooks_key(std::string_view text) {
  auto lines = split_lines(text);
  if (auto key = find_root_hooks_key(lines); key && !key->array_with_elements) {
    // `last` is inclusive and erase takes a half-open range, hence the + 1.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(key->first),
                lines.begin() + static_cast<std::ptrdiff_t>(key->last) + 1);
  }
  return join_lines(lines);
}

bool has_root_hooks_array(std::string_view text) {
  auto key = find_root_hooks_key(split_lines(text));
  return key && key->array_with_elements;
}

// A section runs from its header to the line before the next header, so blank lines and comments
// after a removed section go with it. `needle` must not be empty, as an empty one is found in
// every line and would drop every hooks section.
std::string remove_managed_toml_hooks(std::string_view text, std::string_view needle) {
  const auto lines = split_lines(text);
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < lines.size() && !is_section_header(lines[i])) kept.push_back(lines[i++]);
  while (i < lines.size()) {
    std::size_t end = i + 1;
    while (end < lines.size() && !is_section_header(lines[end])) ++end;
    bool managed = false;
    if (is_hooks_section_header(lines[i])) {
      // The raw lines are searched, header and comments included. The needle in a section of
      // another kind, or before the first header, removes nothing.
      for (std::size_t j = i; j < end && !managed; ++j) managed = lines[j].find(needle) != std::string_view::npos;
    }
    if (!managed) kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                              lines.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  return join_lines(kept);
}

}  // namespace nimbet::tools
