/*
 * Runs the response side of one relay stream: reads messages, decodes them and passes frames with
 * an envelope to the inbound queue. When reading stops, it closes the request queue, waits for the
 * call's final status and reports the end through stream_ended. Stream::abort cuts this short by
 * raising a flag that is checked before the end is logged or recorded.
 */
#include "relay/network_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/activity_log.h"
#include "core/log.h"
#include "relay/relay_call.h"
#include "relay/relay_channels.h"

namespace nimbet::relay {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "app_lib::network_stream";
}

void NetworkTransport::Stream::abort() {
  // Set before the cancellations, so a reader they wake already finds the flag and skips its end
  // report.
  aborted_ = true;
  if (call) call->cancel();
  if (request) request->close();
  if (task) task->cancel();
}

asio::awaitable<void> relay_stream_reader(std::shared_ptr<NetworkTransport> transport,
                                          std::shared_ptr<NetworkTransport::Stream> stream,
                                          std::shared_ptr<RelayFrameChannel> inbound) {
  auto call = stream->call;
  std::optional<std::string> decode_error;
  for (;;) {
    auto message = co_await call->read();
    if (!message) break;
    auto frame = decode_frame(*message);
    if (!frame) {
      // Kept because the cancel below may shape the call's final status; this text replaces it
      // after finished().
      decode_error = frame.error();
      call->cancel();
      break;
    }
    if (frame->envelope.empty()) continue;
    // A closed inbound queue drops the frame; the stream stays up.
    (void)co_await inbound->async_send(boost::system::error_code(), std::move(*frame),
                                       asio::as_tuple(asio::use_awaitable));
  }
  // Nothing more can be written once the response side is over: let the writer go, so
  // the call can complete.
  stream->request->close();
  call->reader_finished();
  auto status = co_await call->finished();
  if (decode_error) status = grpc::Status(grpc::StatusCode::INTERNAL, *decode_error);
  // An abort after this check is still caught: stream_ended looks at the flag again under the
  // transport's mutex.
  if (stream->aborted()) co_return;

  std::string error;
  if (status.ok()) {
    log::get(kTarget)->info("[NT_TRACE][net:disconnected] reason=eof");
    app::push_log_entry("warn", "relay", "[NT_TRACE][net:disconnected] reason=eof");
    error = "relay stream ended";
  } else {
    const auto text = grpc_status_text(status);
    log::get(kTarget)->warn("[NT_TRACE][net:disconnected] reason=err err={}", text);
    app::push_log_entry("error", "relay", "[NT_TRACE][net:disconnected] reason=err err=" + text);
    error = "relay stream: " + text;
  }
  transport->stream_ended(*stream, std::move(error));
}

}  // namespace nimbet::relay
