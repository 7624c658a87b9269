/*
 * Turns the plain text of a captured pane into a numbered menu or into the text of the input box.
 * For a menu, each line is first reduced to its indent, marker and possible number; the lowest
 * marked number becomes the cursor, and the menu grows up and down from it by column. option_row
 * then maps an option number to a row of that menu. Nothing is kept between calls, and the
 * intermediate views point into the caller's text, while the results are copies.
 */
#include "tmux/tmux_picker.h"

#include <charconv>
#include <limits>

#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::tmux {

namespace {

constexpr std::string_view kRule = "\u2500";
constexpr std::string_view kPrompt = "\u276F";
constexpr std::string_view kCheck = "\u2714";
constexpr std::string_view kCurrent = "(current)";
constexpr std::string_view kMarkers[] = {"\u276F", "\u203A", "\u25B6", ">"};

// Gives at least one line: empty text yields one empty line, and "a\n" yields "a" and "". A
// carriage return is dropped only when a line feed follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', from);
    std::string_view line = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return out;
}

// `what` must not be empty: an empty string is found at 0 each time, and the loop would not end.
void erase_all(std::string& s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

// Words split at Unicode white space, joined by single spaces.
std::string collapse_space(std::string_view s) {
  std::string out;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const auto cp = utf8::decode(s, i, len);
    // A sequence that does not decode counts as part of a word, so its bytes are kept.
    if (cp && utf8::is_white_space(*cp)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(s.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// A line that reads as a numbered option, before it is known to belong to the menu. Both columns
// are kept because menus align either way: " 9." and "10." share the point column 2, while "9."
// and "10." share the number column 0.
struct Candidate {
  PickerOption option;
  bool marker = false;
  std::size_t number_col = 0;  // columns count characters from the line's start
  std::size_t point_col = 0;
};

// One captured line as the menu reading needs it.
struct Line {
  std::string_view text;  // trimmed
  bool marked = false;    // begins with a marker
  std::size_t indent = 0;  // the column of its first non-blank character
  std::optional<Candidate> numbered;
};

// Takes "❯ 2. Blue  Deep ✔" apart into marker true, number 2, label "Blue" and description "Deep
// ✔", with number_col 2 and point_col 3. Returns none unless only ASCII digits stand between the
// optional marker and the first point.
std::optional<Candidate> candidate(std::string_view raw) {
  std::string_view line = text::trim_start(raw);
  bool marker = false;
  for (auto m : kMarkers) {
    if (line.starts_with(m)) {
      line = text::trim_start(line.substr(m.size()));
      marker = true;
      break;
    }
  }
  // No space is needed after the point, so a wrapped "4.5 text" also passes as number 4; the
  // column test in parse_picker_options tells it from an option.
  const std::size_t dot = line.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = line.substr(0, dot);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int32_t number = 0;
  // Fails when the digits exceed 32 bits, so 2147483648 makes the line an unnumbered one.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::string_view rest = text::trim_start(line.substr(dot + 1));
  std::string_view label_part = rest;
  std::string description;
  // Two spaces in a row are taken as the gap between the label and description columns.
  if (const auto pair = rest.find("  "); pair != std::string_view::npos) {
    label_part = rest.substr(0, pair);
    description = std::string(text::trim(rest.substr(pair + 2)));
  }
  Candidate c;
  c.marker = marker;
  // Counted in characters, as "❯" is three bytes in UTF-8: "❯ 1." and "  2." both give column 2,
  // where bytes would give 4 and 2.
  c.number_col = utf8::char_count(raw.substr(0, raw.size() - line.size()));
  c.point_col = c.number_col + digits.size();
  c.option.index = number;
  // Looks at the whole rest, so a mark in the description counts too, though it is erased from the
  // label alone.
  c.option.current = rest.find(kCheck) != std::string_view::npos || rest.find(kCurrent) != std::string_view::npos;
  std::string label(label_part);
  erase_all(label, kCheck);
  erase_all(label, kCurrent);
  c.option.label = collapse_space(label);
  c.option.description = std::move(description);
  return c;
}

// The indent of a marked line is the marker's column, not the number's: "❯ 1. a" has indent 0 and
// number_col 2.
Line read_line(std::string_view raw) {
  Line l;
  const std::string_view t = text::trim_start(raw);
  l.text = text::trim(t);
  for (auto m : kMarkers) l.marked = l.marked || t.starts_with(m);
  l.indent = utf8::char_count(raw.substr(0, raw.size() - t.size()));
  l.numbered = candidate(raw);
  return l;
}

// Needs at least 11 characters, each of them the rule character; a line with a title set into it
// is not a rule.
bool is_rule(std::string_view line) {
  std::string_view t = text::trim(line);
  if (utf8::char_count(t) <= 10) return false;
  while (t.starts_with(kRule)) t.remove_prefix(kRule.size());
  return t.empty();
}

std::string_view trim_spaces_start(std::string_view s) {
  while (s.starts_with(' ')) s.remove_prefix(1);
  return s;
}

}  // namespace

PickerMenu parse_picker_options(std::string_view text) {
  std::vector<Line> lines;
  for (auto raw : split_lines(text)) lines.push_back(read_line(raw));
  // The live menu is the one the tool draws now, the lowest on the pane: an echoed prompt
  // of numbered lines above it may carry a marker too.
  std::size_t at = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].numbered && lines[i].numbered->marker) {
      at = i;
      break;
    }
  }
  PickerMenu menu;
  // Without a marked number the menu stays empty and both cursor fields stay unset.
  if (at == lines.size()) return menu;
  const Candidate& cursor = *lines[at].numbered;
  // An option stands at the menu's number column (numbers aligned at their start or at
  // their point). A long option wraps onto unnumbered lines indented past that column,
  // which may start with anything, digits and a point too (a version cut at the wrap).
  const auto option_at = [&](std::size_t i) {
    const auto& n = lines[i].numbered;
    return n && (n->number_col == cursor.number_col || n->point_col == cursor.point_col);
  };
  const auto continues = [&](std::size_t i) {
    const Line& l = lines[i];
    return !l.text.empty() && !l.marked && !option_at(i) && l.indent > cursor.number_col;
  };
  std::size_t first = at;
  // `first` moves only onto option lines. Wrapped lines passed on the way up count only if an
  // option is found above them; otherwise they stay outside the menu.
  for (std::size_t i = at; i-- > 0;) {
    if (option_at(i)) {
      first = i;
    } else if (!continues(i)) {
      break;
    }
  }
  // Reads downwards again from the top option, so that each wrapped line follows the option it
  // belongs to.
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (option_at(i)) {
      // Taken before the push, so the size is the row this option is about to get.
      if (i == at) menu.cursor_row = menu.options.size();
      menu.options.push_back(lines[i].numbered->option);
    } else if (continues(i) && !menu.options.empty()) {
      PickerOption& o = menu.options.back();
      // The wrap carries on the text it cuts: the description when the option has one.
      std::string& tail = o.description.empty() ? o.label : o.description;
      // "Deep and" with the wrapped line "calm" becomes "Deep and calm".
      tail = collapse_space(tail + " " + std::string(lines[i].text));
    } else {
      break;
    }
  }
  menu.cursor = cursor.option.index;
  return menu;
}

// With rows numbered 1, 2, 1, 2, 3 and the cursor on row 3, the unbroken count covers rows 2 to 4,
// so number 2 gives row 3 and not row 1.
std::optional<std::size_t> option_row(const PickerMenu& menu, int32_t number) {
  if (!menu.cursor_row || *menu.cursor_row >= menu.options.size()) return std::nullopt;
  const auto& o = menu.options;
  const std::size_t at = *menu.cursor_row;
  // 64-bit sums: the numbers may be any 32-bit value.
  const auto follows = [&](std::size_t i) { return int64_t{o[i - 1].index} + 1 == int64_t{o[i].index}; };
  std::size_t first = at;
  while (first > 0 && follows(first)) --first;
  std::size_t last = at;
  while (last + 1 < o.size() && follows(last + 1)) ++last;
  for (std::size_t i = first; i <= last; ++i) {
    if (o[i].index == number) return i;
  }
  std::optional<std::size_t> nearest;
  // The smaller row is subtracted from the larger, as an unsigned difference below zero would wrap
  // to a huge gap.
  const auto gap = [&](std::size_t i) { return i > at ? i - at : at - i; };
  for (std::size_t i = 0; i < o.size(); ++i) {
    // The strict comparison keeps the upper row when two are equally near.
    if (o[i].index == number && (!nearest || gap(i) < gap(*nearest))) nearest = i;
  }
  return nearest;
}

std::string read_input_line(std::string_view text) {
  const auto lines = split_lines(text);
  std::vector<std::size_t> rules;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_rule(lines[i])) rules.push_back(i);
  }
  // Once two rules exist, the text between them is the answer even when it is empty. "❯ hello wor"
  // above "  ld" gives "hello world": the prompt and the indent go, and the pieces are joined
  // directly.
  if (rules.size() >= 2) {
    const std::size_t from = rules[rules.size() - 2] + 1;
    const std::size_t to = rules.back();
    std::string joined;
    for (std::size_t i = from; i < to; ++i) {
      std::string_view line = lines[i];
      if (std::string_view t = text::trim_start(line); t.starts_with(kPrompt)) {
        line = trim_spaces_start(t.substr(kPrompt.size()));
      } else {
        line = trim_spaces_start(line);
      }
      joined += text::trim_end(line);
    }
    return std::string(text::trim(joined));
  }
  // Searches from the bottom and returns that one line, without any lines wrapped below it.
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string_view t = text::trim_start(lines[i]);
    if (t.starts_with(kPrompt)) return std::string(text::trim(t.substr(kPrompt.size())));
  }
  return {};
}

}  // namespace nimbet::tmux
