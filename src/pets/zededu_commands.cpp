#include "pets/zededu_commands.h"

#include <nlohmann/json.hpp>

#include "app/api_toast.h"
#include "core/json_reader.h"
#include "pets/zededu_active.h"

namespace nimbet::pets {

namespace {

constexpr std::string_view kDeleteFailed = "同步删除宠物失败: ";

net::Request pet_delete_request(const std::string& base_url, const std::string& token, int64_t user_pet_id) {
  net::Request r;
  r.method = "POST";
  r.url = base_url + "/pets/" + std::to_string(user_pet_id) + "/delete";
  r.headers.emplace_back("Authorization", "Bearer " + token);
  return r;
}

// The service's refusal as the user reads it.
std::string pet_delete_failure(int status, const std::string& body) {
  std::optional<std::string> error;
  if (auto v = json::parse(body); v && v->is_object()) {
    if (auto it = v->find("error"); it != v->end() && it->is_string()) error = it->get<std::string>();
  }
  std::string message;
  if (!error) message = "HTTP " + net::status_text(status);
  else if (*error == "last_pet") message = "至少保留一个宠物";
  else if (*error == "pet not found" || *error == "sql: no rows in result set") message = "宠物不存在或已删除";
  else message = *error;
  return std::string(kDeleteFailed) + message;
}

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

}  // namespace nimbet::pets
