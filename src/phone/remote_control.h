// The answers to the phone's terminal commands: a TerminalControlResult (kept in the command
// cache before it is sent) or a TerminalPickerOptions (never kept). Each sender traces the
// outcome, shows a toast when the command failed and another when the answer could not be
// sent. Log target "app_lib::remote_control".
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/error.h"
#include "wire/replies.h"

namespace nimbet::phone {

// What the terminal bridge says about its error texts: their class (sent with every
// answer, 0 for none) and the toast that shows one.
struct TerminalErrors {
  std::function<int32_t(const std::optional<std::string>& error)> classify;
  std::function<void(const app::AppHandle& app, std::string_view title, std::string_view error, std::string_view tone)>
      toast;
};

// What an interrupt from the phone gave: whether the keys went in, and the input line read
// back (absent when empty or unreadable).
struct CancelOutcome {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> restored;
};

boost::asio::awaitable<void> send_control_result(const app::AppHandle& app, ble::BleManager& ble,
                                                 const TerminalErrors& errors, std::string request_id,
                                                 Status outcome);
boost::asio::awaitable<void> send_picker_options(const app::AppHandle& app, ble::BleManager& ble,
                                                 const TerminalErrors& errors, std::string request_id,
                                                 std::string command, Result<std::vector<wire::PickerOption>> outcome);
// Tells the phone the active pet (type-7 envelope, push class 0); a failed delivery is one
// info line and nothing more.
boost::asio::awaitable<void> push_active_pet_to_phone(ble::BleManager& ble, std::string pet_id, int64_t user_pet_id);

boost::asio::awaitable<void> send_cancel_result(const app::AppHandle& app, ble::BleManager& ble,
                                                const TerminalErrors& errors, std::string request_id,
                                                CancelOutcome outcome);

}  // namespace nimbet::phone
