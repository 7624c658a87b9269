// The web UI's pairing and link commands and their bridge bodies (the shared PairingStore and
// BleManager come from the application's registry).
#pragma once
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/account_login.h"
#include "app/lib.h"
#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "core/error.h"

namespace nimbet::ble {

// {"has_secret":…,"pending_code":…,"pending_pair_handshake":…}
boost::asio::awaitable<nlohmann::ordered_json> pair_status(PairingStore& pairing, BleManager& ble);
// A six-digit code: handed to a handshake that waits for one, else kept for the next
// handshake (the secret cleared and the link dropped so that one comes).
boost::asio::awaitable<Status> pair_submit_code(PairingStore& pairing, BleManager& ble, std::string_view code);
// Drops a kept code and disconnects (auto-reconnect off); the secret stays.
boost::asio::awaitable<void> pair_cancel(PairingStore& pairing, BleManager& ble);

// The pairing as the account commands reset it on an unbind or a change of account (the
// account sits below the phone link). A link that verified the cleared secret then ends.
account::PairingReset account_pairing_reset(std::shared_ptr<PairingStore> store);

boost::asio::awaitable<app::Reply> pair_status_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> pair_submit_code_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> pair_cancel_body(app::Invocation& call);

// The web UI's link commands: connect by discovery, disconnect, and the checked link state.
boost::asio::awaitable<app::Reply> ble_connect_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> ble_disconnect_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> ble_status_body(app::Invocation& call);

}  // namespace nimbet::ble
