#include "program/pet_commands.h"

#include "account/account.h"
#include "account/account_api.h"
#include "pets/zededu_active.h"
#include "pets/zededu_manager.h"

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

namespace {

class ZededuPetLibrary : public phone::PetLibraryPort {
 public:
  explicit ZededuPetLibrary(std::shared_ptr<pets::ZededuManager> pets) : pets_(std::move(pets)) {}

  std::vector<phone::VisiblePet> other_pets(const std::optional<std::string>& account_user_id) const override {
    std::vector<phone::VisiblePet> out;
    for (const auto& pet : pets::other_pets(*pets_, account_user_id)) {
      out.push_back({pet.meta.id, pet.sync ? std::optional<int64_t>(pet.sync->user_pet_id) : std::nullopt});
    }
    return out;
  }
  Status save_active(const std::optional<std::string>& account_user_id, const std::string& pet_id) override {
    return pets::save_active_pet(pets_->pets_dir(), account_user_id, pet_id);
  }
  // The library's sync with the account is not built yet: a clear failure, never a pretend one.
  Status sync(const std::string&, const std::optional<std::string>&) override {
    return fail("the pet library's sync is not available yet");
  }

 private:
  std::shared_ptr<pets::ZededuManager> pets_;
};

}  // namespace

std::shared_ptr<phone::PetLibraryPort> phone_pet_library(std::shared_ptr<pets::ZededuManager> pets) {
  return std::make_shared<ZededuPetLibrary>(std::move(pets));
}

}  // namespace nimbet::program
