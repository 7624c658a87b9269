#include "permission/approval_commands.h"

namespace nimbet::permission {

boost::asio::awaitable<void> push_next_approval(const app::AppHandle&, ble::BleManager&, const state::StateEngine&,
                                                SharedApprovalQueue&) {
  // Phone messaging is not built yet: there is no phone to tell.
  co_return;
}

}  // namespace nimbet::permission
