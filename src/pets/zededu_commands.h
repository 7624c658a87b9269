// The pet library's commands of the web UI. The flows that talk to the account service run
// whole inside the manager's queue; the queries without a token only read the list.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/lib.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "pets/zededu_manager.h"

namespace nimbet::pets {

// What the library needs of the account, handed in by the program (the account folder sits
// beside this one).
struct PetAccount {
  std::function<std::optional<std::string>()> user_id;  // none: signed out
  // A valid access token, or none when none can be had.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> access_token;
  std::function<std::string()> base_url;  // the account service, no trailing slash
};

// Reports the active pet to the account service: nothing is sent for a pet that is not
// listed or not synced. Errors begin "同步当前宠物失败: ".
using PushActivePet =
    std::function<boost::asio::awaitable<Status>(ZededuManager& mgr, const PetService& service, std::string pet_id)>;
boost::asio::awaitable<Status> push_active_pet(ZededuManager& mgr, const PetService& service, std::string pet_id);

// Tells the phone the active pet (its id and user pet id, 0 when not synced); never fails.
using PushToPhone = std::function<boost::asio::awaitable<void>(std::string pet_id, int64_t user_pet_id)>;

// The sync as the phone asks for it: in the queue, like every flow that talks to the service.
boost::asio::awaitable<Status> sync_pet_library_queued(ZededuManager& mgr, const PetService& service,
                                                       const std::optional<std::string>& account);

// The visible pets, after a sync when a token is had (its error dropped).
boost::asio::awaitable<app::Reply> zededu_list(ZededuManager& mgr, const PetAccount& account);
// One visible pet or null; no request.
app::Reply zededu_get(const ZededuManager& mgr, const std::optional<std::string>& account, const std::string& id);
// The sprite sheet's path of any listed pet. "Spritesheet not found for pet: {}".
app::Reply zededu_spritesheet_url(const ZededuManager& mgr, const std::string& id);
// Resolves a pasted link, downloads and installs the package, reporting each step as
// `zededu:install-progress`.
boost::asio::awaitable<app::Reply> zededu_install(ZededuManager& mgr, const PetAccount& account, EventSink& events,
                                                  std::string url);
boost::asio::awaitable<app::Reply> zededu_set_active(ZededuManager& mgr, const PetAccount& account,
                                                     EventSink& events, const PushToPhone& phone, std::string id,
                                                     const PushActivePet& push = push_active_pet);
boost::asio::awaitable<app::Reply> zededu_get_active(ZededuManager& mgr, const PetAccount& account,
                                                     EventSink& events, const PushActivePet& push = push_active_pet);

// Removes a pet from the account service (when synced and a token is had), from disk and from
// the list; when it was active, the first pet the account still sees becomes active and
// `pet:changed` goes to every window. Runs whole inside the manager's queue.
boost::asio::awaitable<app::Reply> zededu_uninstall(ZededuManager& mgr, PetAccount account, EventSink& events,
                                                    std::string id, PushActivePet push = push_active_pet);

}  // namespace nimbet::pets
