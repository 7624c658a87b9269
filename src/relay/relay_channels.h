// The bounded frame queues of the relay (64 frames each). Heavy (Asio channels): include
// it only where a queue end is used.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "relay/relay_frame.h"

namespace nimbet::relay {

inline constexpr std::size_t kRelayFrameCapacity = 64;

// Frames received from the relay that carry an envelope: filled by the stream readers,
// read by the phone link's inbound loop. One for the program's life.
class RelayFrameChannel
    : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Frame)> {
 public:
  using Base = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Frame)>;
  using Base::Base;
};

// A queue feeding the stream's request side. An empty element is only a wake-up (the
// heartbeat's tick); it is never sent.
class FrameQueue
    : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Frame>)> {
 public:
  using Base =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Frame>)>;
  using Base::Base;
};

// The sending end of the outbound queue: the queue closes when the last holder (the
// transport, or a relay_send in progress) lets go.
struct OutboundSender {
  explicit OutboundSender(std::shared_ptr<FrameQueue> q) : queue(std::move(q)) {}
  ~OutboundSender() { queue->close(); }
  OutboundSender(const OutboundSender&) = delete;
  OutboundSender& operator=(const OutboundSender&) = delete;
  std::shared_ptr<FrameQueue> queue;
};

}  // namespace nimbet::relay
