// Reading what an agent tool drew in its terminal, from the plain text of a captured pane:
// a numbered option menu with its selection marker, and the text in the input box. Pure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/replies.h"

namespace nimbet::tmux {

using wire::PickerOption;

struct PickerMenu {
  std::vector<PickerOption> options;     // screen order
  std::optional<int32_t> cursor;         // the index of the option on the marker line
  std::optional<std::size_t> cursor_row;  // where that line stands in `options`
  bool operator==(const PickerMenu&) const = default;
};

// The menu around the lowest marker line ("❯", "›", "▶" or ">"): the numbered lines next
// to it at its number column, each with the lines that wrap it (unmarked, indented past that
// column, whatever they start with) joined to its description, or to its label when it has
// none. A blank line or any other line ends the menu. Nothing without a marker line.
PickerMenu parse_picker_options(std::string_view text);

// Where in `menu.options` the option numbered `number` stands. A numbered line just above a
// menu joins the run and may repeat a number: the option in the unbroken count around the
// cursor (each number one more than the one above) wins, else the one nearest the cursor.
// None without a cursor or without such an option.
std::optional<std::size_t> option_row(const PickerMenu& menu, int32_t number);

// The text in the input box: the lines between the last two rules (more than 10 "─"), joined
// without separator; without two rules, the rest of the last line that begins with "❯".
std::string read_input_line(std::string_view text);

}  // namespace nimbet::tmux
