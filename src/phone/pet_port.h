#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_lock.h"
#include "core/error.h"

namespace nimbet::phone {

// A pet an account sees: its id and, when synced, its user_pet_id.
struct VisiblePet {
  std::string id;
  std::optional<int64_t> user_pet_id;
};

// What the phone's "set active pet" needs of the pet library; the program supplies it.
class PetLibraryPort {
 public:
  virtual ~PetLibraryPort() = default;
  // Waits for the library's lock, the one every pet command takes; the choice reads the
  // visible pets and saves under it, so a sync cannot prune the list or overwrite the choice
  // in between. `sync` takes the lock itself: call it without holding.
  virtual boost::asio::awaitable<AsyncLock::Guard> hold() = 0;
  // The pets the account (none: signed out) sees, in list order.
  virtual std::vector<VisiblePet> visible_pets(const std::optional<std::string>& account_user_id) const = 0;
  // Saves `pet_id` as the account's active pet.
  virtual Status save_active(const std::optional<std::string>& account_user_id, const std::string& pet_id) = 0;
  // Brings the library in line with the account's pets on the account service.
  virtual boost::asio::awaitable<Status> sync(std::string access_token, std::optional<std::string> account_user_id) = 0;
};

}  // namespace nimbet::phone
