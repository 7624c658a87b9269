/*
 * Joins the pet library to the account, the events and the phone link, which it does not know
 * itself. Each command body first collects the managers it needs from the application's registry,
 * fails with a message naming the absent one, and then passes on to the matching function in pets.
 * A second part wraps the same manager as a PetLibraryPort, so a pet chosen on the phone goes
 * through the library the commands use.
 */
#include "program/pet_commands.h"

#include "account/account.h"
#include "account/account_api.h"
#include "pets/zededu_active.h"
#include "pets/zededu_manager.h"
#include "phone/remote_control.h"

namespace nimbet::program {

// The account is asked on each call rather than captured as values, so a sign-in, sign-out or
// renewed token is seen by a PetAccount made earlier. The user and token functions share ownership
// of the manager and keep it alive.
pets::PetAccount pet_account(std::shared_ptr<account::AccountManager> account) {
  return {
      .user_id = [account] { return account::account_user_id(*account); },
      .access_token = [account]() { return account::valid_access_token(*account); },
      .base_url = [] { return account::api_base_url(); },
  };
}

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

struct PetState {
  std::shared_ptr<pets::ZededuManager> mgr;
  std::shared_ptr<account::AccountManager> account;
};

// Looks up both managers but insists on the account only when `with_account` is set; with false,
// `account` may be null in a successful result and must not be dereferenced. When both are absent
// the error names `mgr`, which is checked first.
Result<PetState> pet_state(const app::Invocation& call, bool with_account = true) {
  PetState s{call.app.try_state<pets::ZededuManager>(), call.app.try_state<account::AccountManager>()};
  if (!s.mgr) return fail(app::state_not_managed("mgr", call.cmd));
  if (with_account && !s.account) return fail(app::state_not_managed("account", call.cmd));
  return s;
}

}  // namespace

boost::asio::awaitable<app::Reply> zededu_uninstall_command(app::Invocation& call) {
  auto s = pet_state(call);
  if (!s) co_return fail(s.error());
  // The PetAccount made in this expression lives until the awaited call has finished, since
  // temporaries last to the end of the full expression even across a suspension.
  co_return co_await pets::zededu_uninstall(*s->mgr, pet_account(s->account), call.app.events(), call.args.text("id"));
}

boost::asio::awaitable<app::Reply> zededu_list_command(app::Invocation& call) {
  auto s = pet_state(call);
  if (!s) co_return fail(s.error());
  const auto account = pet_account(s->account);
  co_return co_await pets::zededu_list(*s->mgr, account);
}

boost::asio::awaitable<app::Reply> zededu_get_command(app::Invocation& call) {
  auto s = pet_state(call);
  if (!s) co_return fail(s.error());
  // The user's id is read once and passed as a value, so this lookup needs no token and never
  // suspends.
  co_return pets::zededu_get(*s->mgr, account::account_user_id(*s->account), call.args.text("id"));
}

boost::asio::awaitable<app::Reply> zededu_spritesheet_url_command(app::Invocation& call) {
  // Finding a sprite sheet does not depend on who is signed in, so the command also works with no
  // account manager registered.
  auto s = pet_state(call, false);
  if (!s) co_return fail(s.error());
  co_return pets::zededu_spritesheet_url(*s->mgr, call.args.text("id"));
}

boost::asio::awaitable<app::Reply> zededu_install_command(app::Invocation& call) {
  auto s = pet_state(call);
  if (!s) co_return fail(s.error());
  const auto account = pet_account(s->account);
  co_return co_await pets::zededu_install(*s->mgr, account, call.app.events(), call.args.text("url"));
}

boost::asio::awaitable<app::Reply> zededu_set_active_command(app::Invocation& call) {
  auto s = pet_state(call);
  if (!s) co_return fail(s.error());
  // The Bluetooth manager is optional here: without one the push below completes at once and the
  // pet is still set on this machine.
  auto ble = call.app.try_state<ble::BleManager>();
  // The lambda is a coroutine that reads its capture after it was called, so the function object
  // must outlive the push. As a local of this coroutine it lasts until the awaited call returns.
  const pets::PushToPhone phone = [ble](std::string id, int64_t user_pet_id) -> boost::asio::awaitable<void> {
    if (ble) co_await phone::push_active_pet_to_phone(*ble, std::move(id), user_pet_id);
  };
  const auto account = pet_account(s->account);
  co_return co_await pets::zededu_set_active(*s->mgr, account, call.app.events(), phone, call.args.text("id"));
}

boost::asio::awaitable<app::Reply> zededu_get_active_command(app::Invocation& call) {
  auto s = pet_state(call);
  if (!s) co_return fail(s.error());
  const auto account = pet_account(s->account);
  co_return co_await pets::zededu_get_active(*s->mgr, account, call.app.events());
}

namespace {

// Owns a share of the manager and the source of the service address, so the phone side can keep
// the port without depending on a command's lifetime.
class ZededuPetLibrary : public phone::PetLibraryPort {
 public:
  ZededuPetLibrary(std::shared_ptr<pets::ZededuManager> pets, std::function<std::string()> base_url)
      : pets_(std::move(pets)), base_url_(std::move(base_url)) {}

  // The caller owns the queue for as long as it keeps the returned guard, which lets it hold
  // several library steps together.
  boost::asio::awaitable<AsyncLock::Guard> hold() override { co_return co_await pets_->queue().acquire(); }
  std::vector<phone::VisiblePet> visible_pets(const std::optional<std::string>& account_user_id) const override {
    std::vector<phone::VisiblePet> out;
    for (const auto& pet : pets::visible_pets(*pets_, account_user_id)) {
      // A pet without a sync record is still listed, but with no user_pet_id.
      out.push_back({pet.meta.id, pet.sync ? std::optional<int64_t>(pet.sync->user_pet_id) : std::nullopt});
    }
    return out;
  }
  Status save_active(const std::optional<std::string>& account_user_id, const std::string& pet_id) override {
    return pets::save_active_pet(pets_->pets_dir(), account_user_id, pet_id);
  }
  boost::asio::awaitable<Status> sync(std::string access_token, std::optional<std::string> account_user_id) override {
    // The address is fetched anew for each sync, and the service stays in this coroutine's frame
    // until the sync is done.
    const pets::PetService service{base_url_(), std::move(access_token)};
    co_return co_await pets::sync_pet_library_queued(*pets_, service, account_user_id);
  }

 private:
  std::shared_ptr<pets::ZededuManager> pets_;
  std::function<std::string()> base_url_;
};

}  // namespace

std::shared_ptr<phone::PetLibraryPort> phone_pet_library(std::shared_ptr<pets::ZededuManager> pets) {
  // Passes the lookup itself and not its result, so the address is resolved at each sync.
  return phone_pet_library(std::move(pets), [] { return account::api_base_url(); });
}

std::shared_ptr<phone::PetLibraryPort> phone_pet_library(std::shared_ptr<pets::ZededuManager> pets,
                                                         std::function<std::string()> base_url) {
  return std::make_shared<ZededuPetLibrary>(std::move(pets), std::move(base_url));
}

#pragma GCC diagnostic pop

}  // namespace nimbet::program
