// The web UI's account commands as bridge bodies. The AccountManager comes from the
// application's registry; the commands that touch the phone pairing get it from the program
// (PairingLookup), since the phone link sits above the account.
#pragma once
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/account_login.h"
#include "app/lib.h"
#include "app/lib_async.h"

namespace nimbet::account {

// The pairing of the running program; none when it is not registered.
using PairingLookup = std::function<std::optional<PairingReset>(app::AppHandle&)>;

boost::asio::awaitable<app::Reply> account_login_request_body(app::Invocation& call);
app::CoroutineBody account_login_verify_body(PairingLookup pairing);
boost::asio::awaitable<app::Reply> account_bind_start_body(app::Invocation& call);
app::CoroutineBody account_bind_poll_body(PairingLookup pairing);
boost::asio::awaitable<app::Reply> account_status_body(app::Invocation& call);
app::CoroutineBody account_unbind_body(PairingLookup pairing);
boost::asio::awaitable<app::Reply> account_set_profile_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> account_upload_avatar_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> avatar_cached_path_body(app::Invocation& call);

// The reader of `bytes` of account_upload_avatar: an array of integers 0-255.
std::expected<nlohmann::json, std::string> read_avatar_bytes(std::string_view text);

}  // namespace nimbet::account
