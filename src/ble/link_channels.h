// The bounded channels of the phone link.
// Heavy (Asio channels): include it only where a channel end is used; ble_manager.h only
// names these types.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ble/ble_manager.h"

namespace nimbet::ble {

// A bounded channel of T: a sender waits for room (async_send) or is refused (try_send)
// while it is full.
template <class T>
class LinkChannel : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> {
 public:
  using Base = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  using Base::Base;
};

inline constexpr std::size_t kConnectedDeviceCapacity = 8;
inline constexpr std::size_t kHandshakeReplyCapacity = 4;
inline constexpr std::size_t kPairCodeCapacity = 1;

}  // namespace nimbet::ble
