// The pet library's command bodies with the account handed in.
#pragma once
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

// The pet library as the phone's "set active pet" uses it.
std::shared_ptr<phone::PetLibraryPort> phone_pet_library(std::shared_ptr<pets::ZededuManager> pets);

}  // namespace nimbet::program
