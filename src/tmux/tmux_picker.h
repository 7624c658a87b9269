// Reading what an agent tool drew in its terminal, from the plain text of a captured pane:
// a numbered option menu with its selection marker, and the text in the input box. Pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/replies.h"

namespace nimbet::tmux {

using wire::PickerOption;

struct PickerMenu {
  std::vector<PickerOption> options;  // screen order
  std::optional<int32_t> cursor;      // the index of the option on the marker line
  bool operator==(const PickerMenu&) const = default;
};

// The run of consecutive numbered lines around the first marker line ("❯", "›", "▶" or
// ">"); nothing without a marker line.
PickerMenu parse_picker_options(std::string_view text);

// The text in the input box: the lines between the last two rules (more than 10 "─"), joined
// without separator; without two rules, the rest of the last line that begins with "❯".
std::string read_input_line(std::string_view text);

}  // namespace nimbet::tmux
