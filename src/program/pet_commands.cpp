#include "program/pet_commands.h"

#include "account/account.h"
#include "account/account_api.h"

namespace nimbet::program {

pets::PetAccount pet_account(std::shared_ptr<account::AccountManager> account) {
  return {
      .user_id = [account] { return account::account_user_id(*account); },
      .access_token = [account]() { return account::valid_access_token(*account); },
      .base_url = [] { return account::api_base_url(); },
  };
}

boost::asio::awaitable<app::Reply> zededu_uninstall_command(app::Invocation& call) {
  auto mgr = call.app.try_state<pets::ZededuManager>();
  if (!mgr) co_return fail(app::state_not_managed("mgr", call.cmd));
  auto account = call.app.try_state<account::AccountManager>();
  if (!account) co_return fail(app::state_not_managed("account", call.cmd));
  co_return co_await pets::zededu_uninstall(*mgr, pet_account(account), call.app.events(), call.args.text("id"));
}

}  // namespace nimbet::program
