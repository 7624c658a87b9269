// Carrying out the phone's commands (approval decisions, terminal input and control, the
// session picker, history pulls, resynchronisation, the active pet).
//
// Phone messaging is not built yet: a message is logged and dropped.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "phone/ble_message.h"

namespace nimbet::permission {
class SharedApprovalQueue;
}
namespace nimbet::state {
class StateEngine;
}
namespace nimbet::ble {
class BleManager;
}
namespace nimbet::tmux {
class TmuxBridge;
}

namespace nimbet::phone {

struct DispatchContext {
  app::AppHandle& app;
  std::shared_ptr<permission::SharedApprovalQueue> queue;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<tmux::TmuxBridge> tmux;
};

// Returns when the message has been handled; reports its failures itself.
boost::asio::awaitable<void> dispatch_phone_message(const DispatchContext& ctx, wire::BleMessage message);

}  // namespace nimbet::phone
