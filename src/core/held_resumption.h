// A caller's resumption held by a thread of our own (a worker's queue, a call that may wait on
// the user) until the answer comes. It never outlives the caller's execution context: the
// context's end drops what is still held, while the context can take it, and an answer that
// comes later goes nowhere. The runtime ends its context's resumptions once its threads are
// joined; the context's destruction does it too.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace nimbet {

namespace detail {

struct HeldSlot {
  virtual ~HeldSlot() = default;
  virtual void drop() = 0;
};

// Lists `slot` with `ctx`, whose end drops it; false once the context has ended.
bool enlist_held(boost::asio::execution_context& ctx, std::weak_ptr<HeldSlot> slot);

}  // namespace detail

// Drops every resumption still held for `ctx`; later ones are dropped as they come.
void end_held_resumptions(boost::asio::execution_context& ctx);

template <class... Args>
class HeldResumption final : public detail::HeldSlot {
 public:
  // Holds `handler` (an asynchronous operation's completion handler), counted as outstanding
  // work on its executor so that the context's run() waits for the answer.
  template <class Handler>
  static std::shared_ptr<HeldResumption> hold(Handler handler) {
    namespace asio = boost::asio;
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto& ctx = asio::query(ex, asio::execution::context);
    auto self = std::make_shared<HeldResumption>();
    self->post_ = [ex = std::move(ex), handler = std::move(handler)](Args... args) mutable {
      asio::post(ex, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
      });
    };
    if (!detail::enlist_held(ctx, self)) self->drop();
    return self;
  }

  // Posts the caller's resumption with `args`; false when the context ended first, or it was
  // resumed or dropped already.
  bool resume(Args... args) {
    std::lock_guard lk(mu_);
    if (!post_) return false;
    // Posted and let go under the lock: the context's end waits for it, so the executor (and
    // its work count) never outlives the context.
    post_(std::move(args)...);
    post_ = nullptr;
    return true;
  }

  void drop() override {
    std::move_only_function<void(Args...)> dropped;
    {
      std::lock_guard lk(mu_);
      dropped = std::move(post_);
      post_ = nullptr;
    }
    // Destroyed outside the lock: the handler's frames may own what holds another resumption.
  }

 private:
  std::mutex mu_;
  std::move_only_function<void(Args...)> post_;
};

}  // namespace nimbet
