// A background task that can be asked to stop: the handle of a coroutine spawned with
// spawn_cancellable. Cancelling only asks: the task stops at its next cancellable wait, and
// nothing waits for it.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class any_io_executor;
}

namespace nimbet {

class TaskHandle {
 public:
  struct Control {
    virtual ~Control() = default;
    virtual void cancel() = 0;
    virtual bool finished() const = 0;
  };
  explicit TaskHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  // Safe from any thread, any number of times.
  void cancel() const { control_->cancel(); }
  // The task has ended (by itself, by an error or by cancellation).
  bool finished() const { return control_->finished(); }

 private:
  std::shared_ptr<Control> control_;
};

// Starts `task` on `executor` (in a strand of its own) and returns its handle. An exception
// that ends the task is logged (target "task"), a cancellation is not.
TaskHandle spawn_cancellable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace nimbet
