#include "phone/ios_command_dispatcher.h"

#include "core/log.h"

namespace nimbet::phone {

boost::asio::awaitable<void> dispatch_phone_message(const DispatchContext&, wire::BleMessage message) {
  log::get("app_lib::ios_command_dispatcher")
      ->warn("phone message type={} dropped: phone messaging is not available yet", wire::ble_message_tag(message));
  co_return;
}

}  // namespace nimbet::phone
