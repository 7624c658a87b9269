/*
 * Answers the web UI's pet commands by combining the manager's list, the active pet file and
 * requests to the account service. A flow that changes the library takes a place in the manager's
 * queue and holds it through a local variable, so the order of the steps inside cannot mix with
 * another flow's. Each command reads the user id once at its start and uses it for both the
 * visible pets and the active file. Changes of the active pet are saved locally first, then
 * reported to the service, then announced as `pet:changed`. Failures to report are dropped, so the
 * local choice stands even when the service cannot be reached.
 */
#include "pets/zededu_commands.h"

#include <nlohmann/json.hpp>

#include "app/api_toast.h"
#include "core/text.h"
#include "core/utf8.h"
#include "pets/zededu_active.h"
#include "pets/zededu_install.h"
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
  // The service's id for the pet is known only from the local record, so this must run before the
  // pet is removed from the list.
  if (!pet || !pet->sync) co_return Status{};
  auto sent = co_await mgr.service_client().send(pet_delete_request(account.base_url(), *token, pet->sync->user_pet_id));
  if (!sent) co_return fail(std::string(kDeleteFailed) + sent.error());
  auto reply = app::read_response_with_toast(std::move(*sent));
  if (!reply) co_return fail(std::string(kDeleteFailed) + reply.error());
  // Only 200 to 299 counts as deleted. Any other status, 404 included, becomes an error, and
  // zededu_uninstall then keeps the local pet.
  if (reply->status < 200 || reply->status > 299) co_return fail(pet_delete_failure(reply->status, reply->body));
  co_return Status{};
}

// Reports the new active pet to the account service when signed in; its failure is dropped.
boost::asio::awaitable<void> push_when_signed_in(ZededuManager& mgr, const PetAccount& account,
                                                 const PushActivePet& push, const std::string& id) {
  auto token = co_await account.access_token();
  if (!token) co_return;
  const PetService service{account.base_url(), *token};
  (void)co_await push(mgr, service, id);
}

}  // namespace

// Takes no place in the queue itself, because the commands here call it while they hold theirs.
boost::asio::awaitable<Status> push_active_pet(ZededuManager& mgr, const PetService& service, std::string pet_id) {
  auto pet = find_installed_pet(mgr, pet_id);
  if (!pet || !pet->sync) co_return Status{};
  co_return co_await post_active_pet(mgr.service_client(), service, pet->sync->user_pet_id);
}

boost::asio::awaitable<Status> sync_pet_library_queued(ZededuManager& mgr, const PetService& service,
                                                       const std::optional<std::string>& account) {
  // Lives until the awaited sync has finished, because a coroutine's locals are destroyed only
  // after the co_return expression is evaluated.
  auto queued = co_await mgr.queue().acquire();
  co_return co_await sync_pet_library(mgr, service, account);
}

boost::asio::awaitable<app::Reply> zededu_list(ZededuManager& mgr, const PetAccount& account) {
  // Read before the first wait, so the sync and the reply use the same user id even if the
  // signed-in user changes meanwhile.
  const auto user = account.user_id();
  // Awaited before the queue is taken, so a slow token does not hold up other flows, and without
  // one the list is answered at once.
  auto token = co_await account.access_token();
  if (!token) co_return write_pet_list(visible_pets(mgr, user));
  auto queued = co_await mgr.queue().acquire();
  const PetService service{account.base_url(), *token};
  (void)co_await sync_pet_library(mgr, service, user);
  co_return write_pet_list(visible_pets(mgr, user));
}

app::Reply zededu_get(const ZededuManager& mgr, const std::optional<std::string>& account, const std::string& id) {
  // Searching the visible pets and not the whole list makes a pet this account may not see answer
  // null, just like an unknown id.
  for (const auto& pet : visible_pets(mgr, account)) {
    if (pet.meta.id == id) return write_pet_list_entry(pet);
  }
  return app::reply_null();
}

app::Reply zededu_spritesheet_url(const ZededuManager& mgr, const std::string& id) {
  auto path = spritesheet_path_of(mgr, id);
  if (!path) return fail("Spritesheet not found for pet: " + id);
  // Paths are raw bytes on Linux, while the JSON library throws when it serialises a string that
  // is not UTF-8, hence the lossy conversion.
  return app::reply_json(nlohmann::json(utf8::lossy(path->native())));
}

boost::asio::awaitable<app::Reply> zededu_install(ZededuManager& mgr, const PetAccount& account, EventSink& events,
                                                  std::string url) {
  const auto user = account.user_id();
  auto token = co_await account.access_token();
  if (!token) co_return fail("未登录");
  // Wrapped in an optional because install_pet_from_zip also works without a service; a filled one
  // makes it repack and upload the pet.
  const std::optional<PetService> service = PetService{account.base_url(), *token};
  auto queued = co_await mgr.queue().acquire();
  // A successful run emits resolve, download, sync, done in that order. After a failure the events
  // simply stop without "done", and the error is found in the reply alone.
  auto progress = [&](const char* step) { events.emit("zededu:install-progress", nlohmann::json(step)); };

  progress("resolve");
  std::string link(text::trim(url));
  // A link that already names a zip, such as "a.ZIP?v=1", is downloaded directly; any other text
  // goes to the service to be turned into a package link.
  if (!is_zip_url(link)) {
    auto resolved = co_await resolve_pet_link(mgr.service_client(), *service, link);
    if (!resolved) co_return fail(resolved.error());
    link = std::move(*resolved);
  }

  progress("download");
  auto bytes = co_await download_bytes(mgr.transfer_client(), link);
  if (!bytes) co_return fail(bytes.error());

  progress("sync");
  // The source recorded is the link actually downloaded, after resolving, not the text the user
  // pasted. The second variable stays empty, so the archive is opened without a password.
  const std::optional<std::string> source_url = link, no_password;
  auto pet = co_await install_pet_from_zip(mgr, std::move(*bytes), source_url, service, user, no_password);
  if (!pet) co_return fail(pet.error());
  progress("done");
  co_return write_pet_list_entry(*pet);
}

boost::asio::awaitable<app::Reply> zededu_set_active(ZededuManager& mgr, const PetAccount& account,
                                                     EventSink& events, const PushToPhone& phone, std::string id,
                                                     const PushActivePet& push) {
  const auto user = account.user_id();
  // Stays 0 for a pet without a sync record, which is what the phone is told in that case.
  int64_t user_pet_id = 0;
  {
    // The block ends the hold on the queue before the event and the phone call, so a slow phone
    // cannot keep other library flows waiting.
    auto queued = co_await mgr.queue().acquire();
    const auto visible = visible_pets(mgr, user);
    auto it = std::find_if(visible.begin(), visible.end(), [&](const InstalledPet& p) { return p.meta.id == id; });
    if (it == visible.end()) co_return fail("宠物不存在");
    if (it->sync) user_pet_id = it->sync->user_pet_id;
    // An unsaved choice ends the command here, so neither the service, the windows nor the phone
    // hear of a change that was not stored.
    if (auto st = save_active_pet(mgr.pets_dir(), user, id); !st) co_return fail(st.error());
    co_await push_when_signed_in(mgr, account, push, id);
  }
  events.emit("pet:changed", nlohmann::json(id));
  // An empty function means there is no phone to tell; calling it would throw.
  if (phone) co_await phone(id, user_pet_id);
  co_return app::reply_null();
}

boost::asio::awaitable<app::Reply> zededu_get_active(ZededuManager& mgr, const PetAccount& account,
                                                     EventSink& events, const PushActivePet& push) {
  const auto user = account.user_id();
  auto token = co_await account.access_token();
  auto queued = co_await mgr.queue().acquire();
  // The sync comes before the stored id is checked, so that the check sees the pets the account
  // has now. Without a token the existing list is used.
  if (token) {
    const PetService service{account.base_url(), *token};
    (void)co_await sync_pet_library(mgr, service, user);
  }
  const std::string stored = load_active_pet_id(mgr.pets_dir(), user);
  const auto visible = visible_pets(mgr, user);
  const bool kept = !stored.empty() && std::any_of(visible.begin(), visible.end(),
                                                   [&](const InstalledPet& p) { return p.meta.id == stored; });
  // With nothing visible there is no replacement to pick, so the stored id is returned unchanged
  // and the file is not rewritten.
  if (kept || visible.empty()) co_return app::reply_json(nlohmann::json(stored));
  // Prefers the first pet whose files are installed and falls back to the first visible one: with
  // A not installed and B installed, B is picked.
  auto pick = std::find_if(visible.begin(), visible.end(), [](const InstalledPet& p) { return p.installed; });
  const std::string picked = (pick != visible.end() ? *pick : visible.front()).meta.id;
  (void)save_active_pet(mgr.pets_dir(), user, picked);
  co_await push_when_signed_in(mgr, account, push, picked);
  events.emit("pet:changed", nlohmann::json(picked));
  co_return app::reply_json(nlohmann::json(picked));
}

// The account and the push function are taken by value, so the coroutine keeps its own copies and
// does not depend on the caller's across its waits.
boost::asio::awaitable<app::Reply> zededu_uninstall(ZededuManager& mgr, PetAccount account, EventSink& events,
                                                    std::string id, PushActivePet push) {
  const auto user = account.user_id();
  auto queued = co_await mgr.queue().acquire();
  const bool was_active = load_active_pet_id(mgr.pets_dir(), user) == id;
  const auto visible = visible_pets(mgr, user);
  if (std::none_of(visible.begin(), visible.end(), [&](const InstalledPet& p) { return p.meta.id == id; })) {
    co_return fail("宠物不存在");
  }
  // The service comes first: if it refuses, the folder and its sync record are still there and the
  // user can try again.
  if (auto st = co_await delete_remote(mgr, account, id); !st) co_return fail(st.error());
  if (auto st = remove_installed_pet(mgr, id); !st) co_return fail(st.error());
  // Removing a pet that was not active leaves the active file alone and sends no event.
  if (!was_active) co_return app::reply_null();

  // Listed again after the removal, so the pet just deleted cannot be chosen as its own successor.
  const auto left = visible_pets(mgr, user);
  if (left.empty()) {
    (void)save_active_pet(mgr.pets_dir(), user, "");
    events.emit("pet:changed", nlohmann::json(""));
    co_return app::reply_null();
  }
  auto next = std::find_if(left.begin(), left.end(), [](const InstalledPet& p) { return p.installed; });
  const std::string next_id = (next != left.end() ? *next : left.front()).meta.id;
  if (auto st = save_active_pet(mgr.pets_dir(), user, next_id); !st) co_return fail(st.error());
  co_await push_when_signed_in(mgr, account, push, next_id);
  events.emit("pet:changed", nlohmann::json(next_id));
  co_return app::reply_null();
}

#pragma GCC diagnostic pop

}  // namespace nimbet::pets
