// The account state as the rest of the program reads it. Sign-in is not built yet: the
// manager starts signed out (no device uuid), and only its setter changes that.
#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace nimbet::account {

class AccountManager {
 public:
  std::optional<std::string> device_uuid() const {
    std::lock_guard lk(mu_);
    return device_uuid_;
  }
  std::optional<std::string> user_id() const {
    std::lock_guard lk(mu_);
    return user_id_;
  }
  // A phone app is bound to the account.
  bool has_ios() const {
    std::lock_guard lk(mu_);
    return has_ios_;
  }
  void set_binding(std::optional<std::string> user_id, std::optional<std::string> device_uuid) {
    std::lock_guard lk(mu_);
    user_id_ = std::move(user_id);
    device_uuid_ = std::move(device_uuid);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> user_id_;
  std::optional<std::string> device_uuid_;
  bool has_ios_ = false;
};

// True when the account state holds a device uuid.
inline bool is_account_bound(const AccountManager& account) { return account.device_uuid().has_value(); }

}  // namespace nimbet::account
