// The stream reader: hands the relay's frames that carry an envelope to the inbound queue,
// and when the stream ends records it in the transport (unless it was aborted first).
#pragma once
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/task_handle.h"
#include "relay/network_transport.h"

namespace nimbet::relay {

class FrameQueue;

// The reader of one stream, as the transport holds it.
struct NetworkTransport::Stream {
  std::shared_ptr<RelayCall> call;
  std::shared_ptr<FrameQueue> request;  // closed when the response side ends
  std::optional<TaskHandle> task;
  bool aborted() const { return aborted_.load(); }
  // Stops the reader where it is: nothing more is recorded, and the call is cancelled.
  void abort();

 private:
  std::atomic<bool> aborted_{false};
};

boost::asio::awaitable<void> relay_stream_reader(std::shared_ptr<NetworkTransport> transport,
                                                 std::shared_ptr<NetworkTransport::Stream> stream,
                                                 std::shared_ptr<RelayFrameChannel> inbound);

}  // namespace nimbet::relay
