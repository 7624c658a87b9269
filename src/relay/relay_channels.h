// The bounded frame queues of the relay (64 frames each). Heavy (Asio channels): include
// it only where a queue end is used.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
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

  // Ends the queue for both sides: a send or receive waiting now completes with an error,
  // and so does every later one. The channel's own close() wakes waiting receivers only, and
  // a sender left waiting on a queue nobody reads again would wait for ever.
  void close() {
    std::lock_guard lk(close_mu_);
    // cancel() first: on a closed channel it takes waiting senders for receivers.
    Base::cancel();
    Base::close();
  }

  // The channel's send, started under the lock close() takes, so that no send starts waiting
  // between its two steps.
  template <class Token>
  auto async_send(boost::system::error_code ec, std::optional<Frame> item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::system::error_code ec, std::optional<Frame> item) {
          std::lock_guard lk(close_mu_);
          Base::async_send(ec, std::move(item), std::move(handler));
        },
        token, ec, std::move(item));
  }

 private:
  std::mutex close_mu_;
};

// The sending end of the outbound queue: the queue closes when the last holder (the
// transport, or a relay_send in progress) lets go, and when the transport drops the stream
// (a send still waiting for room must not keep it open).
struct OutboundSender {
  explicit OutboundSender(std::shared_ptr<FrameQueue> q) : queue(std::move(q)) {}
  ~OutboundSender() { queue->close(); }
  OutboundSender(const OutboundSender&) = delete;
  OutboundSender& operator=(const OutboundSender&) = delete;
  std::shared_ptr<FrameQueue> queue;
};

}  // namespace nimbet::relay
