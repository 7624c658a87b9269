// A window system for tests: windows a test lists, scripted answers for the active
// window, a raise that can be refused, and a record of every restore and raise in order.
#pragma once
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace nimbet::platform {

class FakeWindowSystem final : public WindowSystem {
 public:
  struct Window {
    int64_t handle = 0;
    WindowDetails details;
    bool listed = true;  // false: gone from the list, still describable (a hidden window)
    bool minimized = false;
  };

  void add(Window w) {
    std::lock_guard lk(mu_);
    windows_.push_back(std::move(w));
  }
  // Changes a window in place (title, listed, ...).
  template <class F>
  void change(int64_t handle, F&& f) {
    std::lock_guard lk(mu_);
    if (auto* w = find(handle)) f(*w);
  }
  void fail_list(std::string reason) {
    std::lock_guard lk(mu_);
    list_error_ = std::move(reason);
  }
  void refuse_activate(std::string reason) {
    std::lock_guard lk(mu_);
    activate_error_ = std::move(reason);
  }
  // Whether a raise makes the window active (else the active window stays as it was).
  void set_activation_takes_effect(bool v) {
    std::lock_guard lk(mu_);
    takes_effect_ = v;
  }
  // The next answers of active_window(), one per call; then the current active window.
  void script_active(std::vector<std::optional<int64_t>> answers) {
    std::lock_guard lk(mu_);
    scripted_.assign(answers.begin(), answers.end());
  }
  void set_active(std::optional<int64_t> w) {
    std::lock_guard lk(mu_);
    active_ = w;
  }
  // "restore <h>" and "activate <h>", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int active_reads() const {
    std::lock_guard lk(mu_);
    return active_reads_;
  }

  Result<std::vector<int64_t>> list_windows() const override {
    std::lock_guard lk(mu_);
    if (list_error_) return fail(*list_error_);
    std::vector<int64_t> out;
    for (const auto& w : windows_)
      if (w.listed) out.push_back(w.handle);
    return out;
  }
  bool is_listed(int64_t handle) const override {
    std::lock_guard lk(mu_);
    const auto* w = find(handle);
    return w && w->listed;
  }
  std::optional<WindowDetails> details(int64_t handle) const override {
    std::lock_guard lk(mu_);
    const auto* w = find(handle);
    if (!w) return std::nullopt;
    return w->details;
  }
  bool is_minimized(int64_t handle) const override {
    std::lock_guard lk(mu_);
    const auto* w = find(handle);
    return w && w->minimized;
  }
  void restore(int64_t handle) override {
    std::lock_guard lk(mu_);
    calls_.push_back("restore " + std::to_string(handle));
    if (auto* w = find(handle)) w->minimized = false;
  }
  Status activate(int64_t handle) override {
    std::lock_guard lk(mu_);
    calls_.push_back("activate " + std::to_string(handle));
    if (activate_error_) return fail(*activate_error_);
    if (takes_effect_) active_ = handle;
    return {};
  }
  std::optional<int64_t> active_window() const override {
    std::lock_guard lk(mu_);
    ++active_reads_;
    if (!scripted_.empty()) {
      auto a = scripted_.front();
      scripted_.pop_front();
      return a;
    }
    return active_;
  }

 private:
  Window* find(int64_t handle) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.handle == handle; });
    return it == windows_.end() ? nullptr : &*it;
  }
  const Window* find(int64_t handle) const { return const_cast<FakeWindowSystem*>(this)->find(handle); }

  mutable std::mutex mu_;
  std::vector<Window> windows_;
  std::optional<std::string> list_error_;
  std::optional<std::string> activate_error_;
  bool takes_effect_ = true;
  mutable std::deque<std::optional<int64_t>> scripted_;
  std::optional<int64_t> active_;
  std::vector<std::string> calls_;
  mutable int active_reads_ = 0;
};

}  // namespace nimbet::platform
