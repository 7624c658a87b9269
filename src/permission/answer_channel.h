// The one-shot answer channel of a queued permission request: the queue's Responder sends
// into it (from any thread, with the queue's lock held, without blocking), the waiting
// request's coroutine receives from it without holding a thread.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "permission/approval_queue.h"

namespace nimbet::permission {

class AnswerChannel final : public AnswerReceiver {
 public:
  // The waiting coroutine resumes on `executor`.
  explicit AnswerChannel(const boost::asio::any_io_executor& executor);
  ~AnswerChannel() override;
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;

  void receive(std::string behavior) override;
  void closed() override;

  // The behavior, or none when the sending end was dropped without sending. A wait that is
  // cancelled (the client hung up) throws boost::system::system_error(operation_aborted).
  boost::asio::awaitable<std::optional<std::string>> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbet::permission
