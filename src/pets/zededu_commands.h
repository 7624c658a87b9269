// The pet library's commands of the web UI that change the pets folder.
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

// Reports the active pet to the account service. Errors begin "同步当前宠物失败: ".
using PushActivePet =
    std::function<boost::asio::awaitable<Status>(ZededuManager& mgr, std::string token, std::string pet_id)>;
boost::asio::awaitable<Status> push_active_pet(ZededuManager& mgr, std::string token, std::string pet_id);

// Removes a pet from the account service (when synced and a token is had), from disk and from
// the list; when it was active, the first pet the account still sees becomes active and
// `pet:changed` goes to every window. Runs whole inside the manager's queue.
boost::asio::awaitable<app::Reply> zededu_uninstall(ZededuManager& mgr, PetAccount account, EventSink& events,
                                                    std::string id, PushActivePet push = push_active_pet);

}  // namespace nimbet::pets
