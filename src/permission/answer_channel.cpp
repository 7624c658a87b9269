/*
 * Hands one text from a sender that must not block to a coroutine that waits for it, over a
 * concurrent asio channel. receive() and closed() return at once, and wait() turns what the
 * channel reports into a text, an empty optional or an exception.
 */
#include "permission/answer_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace nimbet::permission {

namespace asio = boost::asio;

struct AnswerChannel::Impl {
  // One buffered slot lets receive() succeed before wait() has started; with no slot, try_send
  // would fail and the answer would be lost.
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

AnswerChannel::AnswerChannel(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
AnswerChannel::~AnswerChannel() = default;

void AnswerChannel::receive(std::string behavior) { impl_->channel.try_send(boost::system::error_code{}, std::move(behavior)); }

void AnswerChannel::closed() { impl_->channel.close(); }

asio::awaitable<std::optional<std::string>> AnswerChannel::wait() {
  auto [ec, behavior] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (ec) co_return std::nullopt;  // closed: the sending end was dropped unsent
  co_return std::move(behavior);
}

}  // namespace nimbet::permission
