#include "pets/zededu_commands.h"

#include <nlohmann/json.hpp>

#include "app/api_toast.h"
#include "pets/zededu_active.h"
#include "pets/zededu_remote.h"

namespace nimbet::pets {

namespace {

constexpr std::string_view kDeleteFailed = "同步删除宠物失败: ";

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Tells the account service the pet is gone; nothing happens without a token or sync link.
boost::asio::awaitable<Status> delete_remote(ZededuManager& mgr, const PetAccount& account, const std::string& id) {
  auto token = co_await account.access_token();
  if (!token) co_return Status{};
  auto pet = find_installed_pet(mgr, id);
  if (!pet || !pet->sync) co_return Status{};
  auto sent = co_await mgr.service_client().send(pet_delete_request(account.base_url(), *token, pet->sync->user_pet_id));
  if (!sent) co_return fail(std::string(kDeleteFailed) + sent.error());
  auto reply = app::read_response_with_toast(std::move(*sent));
  if (!reply) co_return fail(std::string(kDeleteFailed) + reply.error());
  if (reply->status < 200 || reply->status > 299) co_return fail(pet_delete_failure(reply->status, reply->body));
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> push_active_pet(ZededuManager&, std::string, std::string) {
  // Reporting the active pet to the account service comes with the library sync; nothing is sent yet.
  co_return Status{};
}

boost::asio::awaitable<app::Reply> zededu_uninstall(ZededuManager& mgr, PetAccount account, EventSink& events,
                                                    std::string id, PushActivePet push) {
  const auto user = account.user_id();
  auto queued = co_await mgr.queue().acquire();
  const bool was_active = load_active_pet_id(mgr.pets_dir(), user) == id;
  const auto visible = other_pets(mgr, user);
  if (std::none_of(visible.begin(), visible.end(), [&](const InstalledPet& p) { return p.meta.id == id; })) {
    co_return fail("宠物不存在");
  }
  if (auto st = co_await delete_remote(mgr, account, id); !st) co_return fail(st.error());
  if (auto st = remove_installed_pet(mgr, id); !st) co_return fail(st.error());
  if (!was_active) co_return app::reply_null();

  const auto left = other_pets(mgr, user);
  if (left.empty()) {
    (void)save_active_pet(mgr.pets_dir(), user, "");
    events.emit("pet:changed", nlohmann::json(""));
    co_return app::reply_null();
  }
  auto next = std::find_if(left.begin(), left.end(), [](const InstalledPet& p) { return p.installed; });
  const std::string next_id = (next != left.end() ? *next : left.front()).meta.id;
  if (auto st = save_active_pet(mgr.pets_dir(), user, next_id); !st) co_return fail(st.error());
  if (auto token = co_await account.access_token()) (void)co_await push(mgr, *token, next_id);
  events.emit("pet:changed", nlohmann::json(next_id));
  co_return app::reply_null();
}

#pragma GCC diagnostic pop

}  // namespace nimbet::pets
