// The application handle: what every subsystem reaches the application through —
// window events, the clock, the data folders and the registry of shared objects.
#pragma once
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "core/clock.h"
#include "core/event_sink.h"

namespace boost::asio {
class io_context;
}

namespace nimbet::app {

class AppHandle {
 public:
  AppHandle(EventSink& events, const Clock& clock, std::filesystem::path data_dir, std::filesystem::path home_dir)
      : events_(events), clock_(clock), data_dir_(std::move(data_dir)), home_dir_(std::move(home_dir)) {}

  EventSink& events() const { return events_; }
  const Clock& clock() const { return clock_; }
  // The application data folder (com.nimbet.desktop).
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The home folder ~/.nimbet.
  const std::filesystem::path& home_dir() const { return home_dir_; }

  // The application's asynchronous runtime, where async command bodies and background tasks
  // run; set once at start-up, before the first call or task.
  void set_runtime(boost::asio::io_context& io) { runtime_ = &io; }
  boost::asio::io_context* runtime() const { return runtime_; }

  // Registers a shared object under its type; a second registration of a type replaces nothing
  // and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lk(mu_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  // The registered object of a type, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every registered object; at shutdown, while the runtime they were built on (channels,
  // timers) still exists.
  void release_all() {
    std::map<std::type_index, std::shared_ptr<void>> objects;
    {
      std::lock_guard lk(mu_);
      objects.swap(objects_);
    }
  }

 private:
  EventSink& events_;
  const Clock& clock_;
  std::filesystem::path data_dir_;
  std::filesystem::path home_dir_;
  std::atomic<boost::asio::io_context*> runtime_{nullptr};
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

// The process-wide application-handle slot, filled once by the setup step for code that has
// no handle of its own (the server toasts).
bool fill_app_handle_slot(AppHandle* app);
AppHandle* app_handle_slot();
void reset_app_handle_slot_for_tests();

}  // namespace nimbet::app
