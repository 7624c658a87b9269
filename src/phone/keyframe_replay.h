// Resending the live sessions' keyframes and recent history to a phone that is reachable.
//
// Phone messaging is not built yet: no keyframe is stored, so nothing is sent.
#pragma once
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"

namespace nimbet::phone {

// The ids of the sessions whose keyframes were sent; a failure is logged as
// "keyframe replay failed: {}".
boost::asio::awaitable<std::set<std::string>> replay_keyframes(ble::BleManager& ble);

}  // namespace nimbet::phone
