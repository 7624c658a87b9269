// Terminal commands from the phone are idempotent by request id: the reply envelope that
// answered a request is kept, and a repeated request gets the same bytes again (the same
// nonce when sealed) instead of acting on the terminal twice. Log target
// "app_lib::ble_manager::ble_command_cache".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"

namespace nimbet::phone {

// Keeps the envelope under the request id (replacing an earlier one) and sweeps old entries.
void remember_command_result(ble::BleManager& ble, const std::string& request_id, const std::vector<uint8_t>& envelope);

// True when the request was answered before: the kept envelope has been sent again (a failed
// send is ignored and the entry stays).
boost::asio::awaitable<bool> idempotent_command(ble::BleManager& ble, std::string request_id);

}  // namespace nimbet::phone
