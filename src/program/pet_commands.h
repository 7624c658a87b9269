// The pet library's command bodies with the account handed in.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/lib.h"
#include "pets/zededu_commands.h"
#include "phone/pet_port.h"

namespace nimbet::account {
class AccountManager;
}

namespace nimbet::program {

// The signed-in user, its access tokens and the service address of `account`.
pets::PetAccount pet_account(std::shared_ptr<account::AccountManager> account);

boost::asio::awaitable<app::Reply> zededu_uninstall_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> zededu_list_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> zededu_get_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> zededu_spritesheet_url_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> zededu_install_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> zededu_set_active_command(app::Invocation& call);
boost::asio::awaitable<app::Reply> zededu_get_active_command(app::Invocation& call);

// The pet library as the phone's "set active pet" uses it.
std::shared_ptr<phone::PetLibraryPort> phone_pet_library(std::shared_ptr<pets::ZededuManager> pets);
// The same, its sync run with the service address `base_url` gives.
std::shared_ptr<phone::PetLibraryPort> phone_pet_library(std::shared_ptr<pets::ZededuManager> pets,
                                                         std::function<std::string()> base_url);

}  // namespace nimbet::program
