// The three replies the desktop sends to the phone besides state frames: the result of a
// terminal command, the options of a terminal menu and the active pet. Pure; the error kind
// (the terminal bridge's class of the error text, 0 without an error) is the caller's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbet::wire {

// One numbered option of a terminal option menu, in screen order.
struct PickerOption {
  int32_t index = 0;
  std::string label;
  std::string description;
  bool current = false;
  bool operator==(const PickerOption&) const = default;
};

// Bytes of a TerminalControlResult.
std::string build_control_result(const std::string& request_id, bool ok, const std::optional<std::string>& error,
                                 const std::optional<std::string>& restored, int32_t error_kind);
// Bytes of a TerminalPickerOptions; an empty command leaves field 2 out.
std::string build_picker_options(const std::string& request_id, const std::string& command, bool ok,
                                 const std::vector<PickerOption>& options, const std::optional<std::string>& error,
                                 int32_t error_kind);
// Bytes of a SetActivePet.
std::string encode_active_pet(const std::string& pet_id, int64_t user_pet_id);

}  // namespace nimbet::wire
