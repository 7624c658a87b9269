/*
 * Derives the foreground window's description from the virtual queries of whichever window system
 * is in use, and supplies one for a session without a display, where queries come back empty or
 * false and the two calls that can report an error give the stored reason.
 */
#include "platform/window_system.h"

namespace nimbet::platform {

std::optional<ForegroundWindowInfo> WindowSystem::current() const {
  const auto window = active_window();
  if (!window) return std::nullopt;
  ForegroundWindowInfo info{.handle = *window};
  // A window that closes between the two queries still yields its handle, with the other fields at
  // their defaults.
  if (auto d = details(*window)) {
    info.visible = is_listed(*window);
    info.title = std::move(d->title);
    info.owner_pid = d->owner_pid;
  }
  return info;
}

namespace {

class NoDisplayWindowSystem final : public WindowSystem {
 public:
  explicit NoDisplayWindowSystem(std::string reason) : reason_(std::move(reason)) {}
  Result<std::vector<int64_t>> list_windows() const override { return fail(reason_); }
  bool is_listed(int64_t) const override { return false; }
  std::optional<WindowDetails> details(int64_t) const override { return std::nullopt; }
  bool is_minimized(int64_t) const override { return false; }
  void restore(int64_t) override {}
  Status activate(int64_t) override { return fail(reason_); }
  std::optional<int64_t> active_window() const override { return std::nullopt; }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<WindowSystem> no_display_window_system(std::string reason) {
  return std::make_shared<NoDisplayWindowSystem>(std::move(reason));
}

}  // namespace nimbet::platform
