#include "http/state_approval_cancel.h"

namespace nimbet::http {

boost::asio::awaitable<void> settle_approvals_for_event(std::shared_ptr<AppState>, const state::RawHookEvent&) {
  // The permission pipeline fills this step in; until then no event settles anything.
  co_return;
}

}  // namespace nimbet::http
