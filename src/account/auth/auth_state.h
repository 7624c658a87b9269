// The sign-in state: the account service's address with the token and user cells.
//
// Sign-in is not built yet: the cells stay empty and restoring the sign-in ends at once.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nimbet::account {

class AuthState {
 public:
  explicit AuthState(std::string base_url) : base_url_(std::move(base_url)) {}
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
};

// Reads the stored tokens, checks or refreshes them, and stores or deletes them; runs once.
boost::asio::awaitable<void> restore_sign_in(std::shared_ptr<AuthState> auth);

}  // namespace nimbet::account
