/*
 * Turns the picker's callback into something a coroutine can await, by passing the answer through
 * a channel with one slot.
 */
#include "tmux/folder_picker.h"

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbet::tmux {

namespace asio = boost::asio;

asio::awaitable<FolderChoice> choose_folder(FolderPicker& picker, std::string title) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, FolderChoice)>;
  // The slot keeps an answer that arrives before the receive below starts, even one given inside
  // pick_folder.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  // The callback must not own the channel, or a pending chooser would keep it alive after the
  // coroutine ends.
  std::weak_ptr<Channel> weak = channel;
  std::function<void(FolderChoice)> done = [weak](FolderChoice choice) {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code(), std::move(choice));
  };
  picker.pick_folder(std::move(title), std::move(done));
  co_return co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace nimbet::tmux
