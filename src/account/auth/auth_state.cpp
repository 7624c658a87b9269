#include "account/auth/auth_state.h"

namespace nimbet::account {

boost::asio::awaitable<void> restore_sign_in(std::shared_ptr<AuthState>) {
  // No credential store is read yet: there is nothing to restore.
  co_return;
}

}  // namespace nimbet::account
