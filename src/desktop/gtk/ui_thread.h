// The GTK thread (the main thread) and how other threads reach it: post() queues work on
// GLib's default main context; call() runs work there and waits for its outcome. The GTK
// thread itself never waits: its calls run at once. Once closed (the main loop has ended),
// waiting calls and new calls fail, and posted work is dropped.
#pragma once
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/error.h"

namespace nimbet::desktop::gtk {

inline constexpr const char* kWindowSystemStopped = "the window system has stopped";

class UiThread {
 public:
  UiThread() : id_(std::this_thread::get_id()) {}

  bool on_ui_thread() const { return std::this_thread::get_id() == id_; }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
    }
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Runs `fn` on the GTK thread and returns its outcome.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (on_ui_thread()) return fn();
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(kWindowSystemStopped);
      waiting_.insert(waiter);
    }
    auto result = std::make_shared<std::optional<Result<T>>>();
    post([waiter, result, fn = std::move(fn)] {
      {
        std::lock_guard lk(waiter->mu);
        if (waiter->done) return;  // given up on: the loop has ended
      }
      auto r = fn();
      std::lock_guard lk(waiter->mu);
      *result = std::move(r);
      waiter->done = true;
      waiter->cv.notify_all();
    });
    std::unique_lock lk(waiter->mu);
    waiter->cv.wait(lk, [&] { return waiter->done; });
    const bool ran = result->has_value();
    lk.unlock();
    {
      std::lock_guard glk(mu_);
      waiting_.erase(waiter);
    }
    if (!ran) return fail(kWindowSystemStopped);
    return std::move(**result);
  }

  // The main loop has ended: every waiting call fails, later ones too.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& w : waiting_) {
      std::lock_guard wlk(w->mu);
      w->done = true;
      w->cv.notify_all();
    }
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  const std::thread::id id_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace nimbet::desktop::gtk
