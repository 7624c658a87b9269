/*
 * Turns a Timer callback into the resumption of a coroutine: the handler and a work guard are
 * parked in shared state, and the callback posts the resumption to the coroutine's executor.
 */
#include "core/timer_wait.h"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbet {

namespace asio = boost::asio;

asio::awaitable<void> wait_on(Timer& timer, std::chrono::nanoseconds delay) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&timer, delay](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto executor = asio::get_associated_executor(handler);
        struct Held {
          Handler handler;
          asio::executor_work_guard<decltype(executor)> work;
        };
        // The Timer keeps copyable callables; the handler itself is move-only.
        auto held = std::make_shared<std::optional<Held>>(Held{std::move(handler), asio::make_work_guard(executor)});
        timer.after(delay, [held]() {
          if (!held->has_value()) return;
          auto ex = (*held)->work.get_executor();
          asio::post(ex, [held]() mutable {
            // Checked again here, because two callbacks could both post before the first one
            // empties the slot.
            if (!held->has_value()) return;
            // The handler moves to the stack and the slot is emptied before the coroutine resumes.
            Held h = std::move(**held);
            held->reset();
            std::move(h.handler)();
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace nimbet
