// relay_connect: one attempt to open the relay stream.
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/activity_log.h"
#include "core/held_resumption.h"
#include "core/log.h"
#include "platform/trust_store.h"
#include "relay/network_heartbeat.h"
#include "relay/network_stream.h"
#include "relay/network_transport.h"
#include "relay/relay_call.h"
#include "relay/relay_channels.h"

namespace nimbet::relay {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "app_lib::network_transport";

// Runs `f` on a thread of its own and resumes the caller with its result. The thread keeps
// nothing of the runtime once it has posted the result: a channel or other object owned by the
// runtime's context, let go there after the caller resumed, could outlive the context. When the
// runtime ends first, the caller is dropped with it and the result goes nowhere.
template <class T>
asio::awaitable<T> off_runtime(std::function<T()> f) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, std::function<T()> work) {
        auto resumption = HeldResumption<T>::hold(std::move(handler));
        std::thread([resumption = std::move(resumption), work = std::move(work)]() mutable {
          T value = work();
          // `work` goes before the caller resumes: what it holds (a gRPC channel) is never let
          // go on a thread nobody waits for.
          work = nullptr;
          resumption->resume(std::move(value));
        }).detach();
      },
      asio::use_awaitable, std::move(f));
}

// Visible ASCII and blanks: gRPC refuses any other byte in a header value (and aborts the
// process when handed one), tabs and bytes above 127 included.
bool valid_metadata_value(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string report_connect_failed(NetworkTransport& t, const std::string& endpoint, std::string error) {
  app::push_log_entry("error", "relay", fmt::format("[NT_TRACE][net:connect_failed] relay={} err={}", endpoint, error));
  return t.record_relay_failure(std::move(error));
}

std::string report_stream_rejected(NetworkTransport& t, const std::string& endpoint, std::string_view code,
                                   std::string_view detail, std::string error) {
  app::push_log_entry("error", "relay",
                      fmt::format("[NT_TRACE][net:stream_rejected] relay={} code={} detail={}", endpoint, code, detail));
  return t.record_relay_failure(std::move(error));
}

Result<std::string> root_certs(const ConnectOptions& options) {
  if (options.root_certs_pem) return *options.root_certs_pem;
  return platform::system_root_certs_pem();
}

// Moves queue B into the call, one message at a time; half-closes when B closes.
asio::awaitable<void> pump_requests(std::shared_ptr<RelayCall> call, std::shared_ptr<FrameQueue> request) {
  for (;;) {
    auto [ec, item] = co_await request->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      call->writes_done();
      break;
    }
    if (!item) continue;
    if (!co_await call->write(encode_frame(*item))) {
      request->close();
      break;
    }
  }
  call->writer_finished();
}

}  // namespace

int live_relay_calls() { return RelayCall::live_calls(); }

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RelayConnectOutcome> relay_connect(std::shared_ptr<NetworkTransport> transport, std::string endpoint,
                                                   std::string access_token, std::string device_uuid,
                                                   std::shared_ptr<RelayFrameChannel> inbound) {
  auto& t = *transport;
  const auto& options = t.options().connect;
  t.abort_reader();
  t.with_status([&](RelayStatus& s) {
    s.state = "connecting";
    s.endpoint = endpoint;
    s.last_error.reset();
    ++s.reconnect_attempts;
  });
  t.changes().notify();
  app::push_log_entry("info", "relay", "[NT_TRACE][net:connect_start] relay=" + endpoint);

  auto parsed = parse_relay_endpoint(endpoint);
  if (!parsed) co_return fail(report_connect_failed(t, endpoint, "bad relay url: " + parsed.error()));
  std::string roots;
  if (parsed->tls) {
    auto pem = root_certs(options);
    if (!pem) co_return fail(report_connect_failed(t, endpoint, "relay connect: " + pem.error()));
    roots = std::move(*pem);
  }
  auto channel = make_relay_channel(*parsed, options, std::move(roots));
  std::function<std::optional<std::string>()> setup = [channel, limit = options.setup_limit] {
    return wait_channel_ready(*channel, limit);
  };
  auto setup_error = co_await off_runtime(std::move(setup));
  if (setup_error) co_return fail(report_connect_failed(t, endpoint, std::move(*setup_error)));

  auto ex = co_await asio::this_coro::executor;
  auto outbound_queue = std::make_shared<FrameQueue>(ex, kRelayFrameCapacity);
  auto request_queue = std::make_shared<FrameQueue>(ex, kRelayFrameCapacity);
  // Dropped with the attempt unless the stream comes up: that closes A and ends the loop.
  auto outbound = std::make_shared<OutboundSender>(outbound_queue);
  asio::co_spawn(ex, relay_heartbeat_loop(outbound_queue, request_queue,
                                          t.options().timer ? t.options().timer : make_executor_timer(ex),
                                          options.heartbeat_period),
                 asio::detached);

  const std::string authorization = "Bearer " + access_token;
  std::optional<std::string> metadata_error;
  if (!valid_metadata_value(authorization)) {
    metadata_error = "bad authorization metadata";
  } else if (!valid_metadata_value(device_uuid)) {
    metadata_error = "bad device-uuid metadata";
  }
  if (metadata_error) {
    request_queue->close();
    co_return fail(report_connect_failed(t, endpoint, std::move(*metadata_error)));
  }

  auto call = std::make_shared<RelayCall>(ex, channel);
  call->context().AddMetadata("authorization", authorization);
  call->context().AddMetadata("device-uuid", device_uuid);
  call->start();
  asio::co_spawn(ex, pump_requests(call, request_queue), asio::detached);

  if (!co_await call->headers()) {
    request_queue->close();
    call->reader_finished();
    const auto status = co_await call->finished();
    t.with_status([](RelayStatus& s) { s.state = "disconnected"; });
    const auto code = status.error_code();
    if (code == grpc::StatusCode::FAILED_PRECONDITION) {
      if (auto redirect = redirect_target(call->context().GetServerTrailingMetadata())) {
        log::get(kTarget)->info("[NT_TRACE][net:redirect] from={} \u2192 {}({})", endpoint, redirect->endpoint,
                                redirect->gateway_id);
        app::push_log_entry("info", "relay",
                            fmt::format("[NT_TRACE][net:redirect] from={} to={} gw={}", endpoint, redirect->endpoint,
                                        redirect->gateway_id));
        t.with_status([&](RelayStatus& s) {
          s.last_redirect = fmt::format("{} -> {} ({})", endpoint, redirect->endpoint, redirect->gateway_id);
        });
        t.changes().notify();
        co_return *redirect;
      }
    }
    const auto detail = grpc_status_text(status);
    std::string error = code == grpc::StatusCode::FAILED_PRECONDITION
                            ? "relay returned FailedPrecondition without redirect metadata: " + detail
                            : "relay stream: " + detail;
    co_return fail(report_stream_rejected(t, endpoint, status_code_name(code), detail, std::move(error)));
  }

  t.stream_opened(outbound);
  outbound.reset();
  log::get(kTarget)->info("[NT_TRACE][net:connected] relay={}", endpoint);
  app::push_log_entry("info", "relay", "[NT_TRACE][net:connected] relay=" + endpoint);
  t.acquire_wake_lock();

  auto stream = std::make_shared<NetworkTransport::Stream>();
  stream->call = call;
  stream->request = request_queue;
  stream->task = spawn_cancellable(ex, relay_stream_reader(transport, stream, std::move(inbound)));
  t.set_reader(std::move(stream));
  co_return RelayConnected{};
}

#pragma GCC diagnostic pop

}  // namespace nimbet::relay
