#include "account/account_profile.h"

namespace nimbet::account {

std::shared_ptr<AccountManager> new_account_manager(const std::filesystem::path&) {
  return std::make_shared<AccountManager>();
}

boost::asio::awaitable<Status> refresh_account_profile(AccountManager&) {
  co_return fail("refresh account profile: sign-in is not available yet");
}

}  // namespace nimbet::account
