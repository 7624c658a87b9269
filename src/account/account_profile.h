// Building the account manager at start-up and refreshing the signed-in profile.
//
// Sign-in is not built yet: the manager starts signed out (account.json and the device key
// are read by the account issue), and a profile refresh fails with a clear text.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/account.h"
#include "core/error.h"

namespace nimbet::account {

std::shared_ptr<AccountManager> new_account_manager(const std::filesystem::path& data_dir);

// GET /me with a valid token, then the display name and avatar are stored.
boost::asio::awaitable<Status> refresh_account_profile(AccountManager& account);

inline std::optional<std::string> account_user_id(const AccountManager& account) { return account.user_id(); }
inline std::optional<std::string> account_device_uuid(const AccountManager& account) { return account.device_uuid(); }

}  // namespace nimbet::account
