// The one-shot answer channel between the queue's responder and the waiting request.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "permission/answer_channel.h"

using namespace nimbet;
using permission::AnswerChannel;
using permission::Responder;

namespace {

// Runs what is ready of the wait; "none" when the channel was closed.
std::string outcome(boost::asio::io_context& io, std::shared_ptr<AnswerChannel> channel) {
  // Still the result if the wait has not finished when poll() returns.
  std::string out = "<pending>";
  boost::asio::co_spawn(io, channel->wait(), [&](std::exception_ptr, std::optional<std::string> v) {
    out = v ? *v : "none";
  });
  // poll() runs only the handlers that are ready and does not block, so a wait without an answer
  // returns instead of hanging the test.
  io.poll();
  return out;
}

TEST(AnswerChannel, OneBehaviorADroppedSenderOrACancelledWait) {
  {
    boost::asio::io_context io;
    auto channel = std::make_shared<AnswerChannel>(io.get_executor());
    // The responder has only a weak pointer; the shared pointer in the test is what keeps the
    // channel alive.
    Responder r{std::weak_ptr<permission::AnswerReceiver>(channel)};
    // Nobody is waiting yet, so the channel has to keep this answer until outcome() starts the
    // wait. The refused second answer must not replace it.
    EXPECT_TRUE(r.send("answer:1"));
    EXPECT_FALSE(r.send("deny")) << "one answer only";
    EXPECT_EQ(outcome(io, channel), "answer:1");
  }
  {
    boost::asio::io_context io;
    auto channel = std::make_shared<AnswerChannel>(io.get_executor());
    { Responder dropped{std::weak_ptr<permission::AnswerReceiver>(channel)}; }
    // The responder above was destroyed at its closing brace without answering, which ends the
    // wait with no value instead of leaving it pending.
    EXPECT_EQ(outcome(io, channel), "none");
  }
  {
    // Sent from another thread while the request waits.
    boost::asio::io_context io;
    auto channel = std::make_shared<AnswerChannel>(io.get_executor());
    auto r = std::make_shared<Responder>(std::weak_ptr<permission::AnswerReceiver>(channel));
    std::string out = "<pending>";
    boost::asio::co_spawn(io, channel->wait(), [&](std::exception_ptr, std::optional<std::string> v) { out = *v; });
    // Starts the coroutine and parks it in wait(), so the answer arrives while someone is waiting.
    // The join below means that send() has returned before run() picks the answer up.
    io.poll();
    std::thread([r] { r->send("allow"); }).join();
    io.run();
    EXPECT_EQ(out, "allow");
  }
  {
    boost::asio::io_context io;
    auto channel = std::make_shared<AnswerChannel>(io.get_executor());
    Responder r{std::weak_ptr<permission::AnswerReceiver>(channel)};
    // Binding the slot to the completion handler is how co_spawn receives the signal.
    boost::asio::cancellation_signal cancel;
    std::string out = "<pending>";
    boost::asio::co_spawn(io, channel->wait(),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<std::string>) {
                            try {
                              if (e) std::rethrow_exception(e);
                              out = "value";
                            } catch (const boost::system::system_error& err) {
                              out = err.code() == boost::asio::error::operation_aborted ? "aborted" : err.what();
                            }
                          }));
    // The wait must already be suspended when the signal is emitted; the second poll() then
    // delivers the abort to the handler.
    io.poll();
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(out, "aborted");
    // The cancelled request drops its channel: a later decision finds no receiver.
    channel.reset();
    // The reset dropped the last shared pointer, so the weak one has expired and send() reports
    // false.
    EXPECT_FALSE(r.send("allow"));
  }
}

}  // namespace
