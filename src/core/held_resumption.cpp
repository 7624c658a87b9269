/*
 * Keeps, for each execution context, a list of weak references to held resumptions, so that ending
 * the context drops those still alive. Once ended, a context refuses new slots, and the caller
 * that enlisted one drops it.
 */
#include "core/held_resumption.h"

#include <vector>

namespace nimbet {

namespace asio = boost::asio;

namespace {

class HeldResumptions final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit HeldResumptions(asio::execution_context& ctx) : service(ctx) {}

  bool enlist(std::weak_ptr<detail::HeldSlot> slot) {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    // Expired entries are swept only after real growth: with 10 live at the last sweep, the next
    // comes at 36.
    if (slots_.size() >= 2 * live_at_last_prune_ + 16) {
      std::erase_if(slots_, [](const auto& s) { return s.expired(); });
      live_at_last_prune_ = slots_.size();
    }
    slots_.push_back(std::move(slot));
    return true;
  }

  void end() {
    std::vector<std::weak_ptr<detail::HeldSlot>> slots;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      slots.swap(slots_);
    }
    // Dropped outside the lock, because destroying a handler may run code that enlists again.
    for (auto& weak : slots) {
      if (auto slot = weak.lock()) slot->drop();
    }
  }

 private:
  void shutdown() override { end(); }

  std::mutex mu_;
  bool ended_ = false;
  std::size_t live_at_last_prune_ = 0;
  std::vector<std::weak_ptr<detail::HeldSlot>> slots_;
};

}  // namespace

bool detail::enlist_held(asio::execution_context& ctx, std::weak_ptr<HeldSlot> slot) {
  return asio::use_service<HeldResumptions>(ctx).enlist(std::move(slot));
}

void end_held_resumptions(asio::execution_context& ctx) { asio::use_service<HeldResumptions>(ctx).end(); }

}  // namespace nimbet
