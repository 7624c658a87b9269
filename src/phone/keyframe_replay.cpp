#include "phone/keyframe_replay.h"

namespace nimbet::phone {

boost::asio::awaitable<std::set<std::string>> replay_keyframes(ble::BleManager&) {
  co_return std::set<std::string>{};  // no keyframes are stored yet
}

}  // namespace nimbet::phone
