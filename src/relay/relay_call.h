// The gRPC side of one relay stream: the channel set-up and the bidirectional call, with
// each reactor callback handed to the coroutines through a one-element channel. Heavy
// (gRPC, Asio channels): only the relay's own sources include it.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/generic_stub.h>

#include "core/error.h"
#include "relay/network_transport.h"

namespace nimbet::relay {

// Where an endpoint URL points: TLS for "https", plain HTTP/2 for "http".
struct RelayEndpoint {
  bool tls = false;
  std::string authority;  // host:port, as gRPC takes it
};
Result<RelayEndpoint> parse_relay_endpoint(std::string_view url);

// The gRPC name of a status code: "FailedPrecondition", "Unauthenticated", ...
std::string status_code_name(grpc::StatusCode code);
// A status as the error texts show it: status_error_text over its display.
std::string grpc_status_text(const grpc::Status& status);

std::shared_ptr<grpc::Channel> make_relay_channel(const RelayEndpoint& endpoint, const ConnectOptions& options,
                                                  std::string root_certs_pem);

// The channel set-up within `limit`: none when ready, else the error text of the attempt
// ("relay connect timed out after 5s", "relay connect: ..."). Blocks the calling thread.
std::optional<std::string> wait_channel_ready(grpc::Channel& channel, std::chrono::milliseconds limit);

// The full redirect (endpoint, gateway id) from a rejecting answer's metadata: both keys,
// values of visible ASCII and tabs.
std::optional<RelayRedirect> redirect_target(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

class RelayCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                        public std::enable_shared_from_this<RelayCall> {
 public:
  RelayCall(const boost::asio::any_io_executor& ex, std::shared_ptr<grpc::Channel> channel);
  ~RelayCall() override;
  // Calls not yet destroyed (their callbacks still reach the runtime): a runtime must
  // outlive them.
  static int live_calls();

  grpc::ClientContext& context() { return context_; }
  // Starts the call (metadata must be in the context by then).
  void start();
  // True once the relay's answer headers arrived; false when the call ended without them.
  boost::asio::awaitable<bool> headers();
  // The next message; none when the response side has ended.
  boost::asio::awaitable<std::optional<std::string>> read();
  // False when the call can take no more writes.
  boost::asio::awaitable<bool> write(std::string message);
  void writes_done();
  // The reader and the writer each say once that they make no more requests; the call
  // completes (OnDone) only after both have.
  void reader_finished();
  void writer_finished();
  // The final status (waits for it).
  boost::asio::awaitable<grpc::Status> finished();
  void cancel() { context_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  template <class T>
  using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer write_buf_;
  Slot<bool> headers_;
  Slot<bool> read_done_;
  Slot<bool> write_done_;
  Slot<bool> done_;
  std::mutex mu_;
  std::optional<grpc::Status> status_;
  bool reader_held_ = true;
  bool writer_held_ = true;
  std::shared_ptr<RelayCall> self_;  // kept until OnDone, then let go on `executor_`
};

}  // namespace nimbet::relay
