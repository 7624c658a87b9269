/*
 * Runs a coroutine on its own strand and shares one state object between the caller's handle and
 * the completion handler. Cancelling posts a signal to that strand; completion sets a flag that
 * the handle can read, then logs any real error. Dropping the handle does not stop the task,
 * because the handler still owns the state.
 */
#include "core/task_handle.h"

#include <atomic>
#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"

namespace nimbet {

namespace asio = boost::asio;

namespace {

struct SpawnedTask final : TaskHandle::Control, std::enable_shared_from_this<SpawnedTask> {
  explicit SpawnedTask(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  // The posted function owns a reference, so the signal outlives the handle if that is dropped
  // first. A co_spawned coroutine accepts terminal cancellation by default.
  void cancel() override {
    // The signal is only touched on the task's strand.
    asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }
  bool finished() const override { return done.load(); }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // Atomic because it is set on the strand and may be read from any thread.
  std::atomic<bool> done{false};
};

}  // namespace

TaskHandle spawn_cancellable(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<SpawnedTask>(executor);
  // The completion handler keeps the signal alive as long as the task runs.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   // Set before the exception is looked at, so a failed or cancelled task also
                   // counts as finished.
                   state->done = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     // An aborted operation is how a cancelled wait normally ends, so it is not
                     // logged as an error.
                     if (err.code() == asio::error::operation_aborted) return;
                     log::get("task")->error("background task ended with an error: {}", err.what());
                   } catch (const std::exception& err) {
                     log::get("task")->error("background task ended with an error: {}", err.what());
                   } catch (...) {
                     log::get("task")->error("background task ended with an unknown error");
                   }
                 }));
  return TaskHandle(state);
}

}  // namespace nimbet
