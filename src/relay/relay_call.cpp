/*
 * Turns a relay URL into a gRPC channel and runs one bidirectional stream over it for coroutines.
 * parse_relay_endpoint yields the endpoint that make_relay_channel dials, and wait_channel_ready
 * drives the connection and reports why it failed. In RelayCall a coroutine starts an operation
 * and waits on a one-element channel, which the matching gRPC callback fills. The reader and the
 * writer each hold the call open; once both let go, OnDone stores the status, wakes finished() and
 * drops the call's reference to itself.
 */
#include "relay/relay_call.h"

#include <atomic>
#include <thread>

#include <grpcpp/impl/grpc_library.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"

namespace nimbet::relay {

namespace asio = boost::asio;

namespace {
// The generic stub's inline code reaches gRPC through a table that only this sets up.
grpc::internal::GrpcLibraryInitializer g_grpc_library;
// Atomic because a call's last reference can go on another thread than the one that made it.
std::atomic<int> g_live_calls{0};
}  // namespace

// Keeps only scheme, host and port. For the scheme https and the rest "host/v1?x", the path is cut
// off, the port defaults to 443 and the authority is "host:443".
Result<RelayEndpoint> parse_relay_endpoint(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("relative URL without a scheme");
  const auto scheme = url.substr(0, sep);
  RelayEndpoint out;
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return fail("unsupported scheme \"" + std::string(scheme) + "\" (http or https)");
  }
  auto rest = url.substr(sep + 3);
  // With no delimiter find_first_of gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return fail("user information is not allowed");
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for only behind the closing
  // bracket. The brackets stay part of the host.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid authority");
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return fail("empty host");
  // Without the cast, a platform with signed char would take bytes above 0x7F for negative numbers
  // and reject them as control characters.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("invalid character in host");
  // Both a missing port and a bare trailing colon end here: "host:" is read like "host".
  if (port.empty()) {
    port = out.tls ? "443" : "80";
  } else {
    // The length and digit tests come first, so std::stoul sees one to five digits and cannot
    // throw. 65535 passes, 65536 does not.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return fail("invalid port number");
  }
  out.authority = std::string(host) + ":" + std::string(port);
  return out;
}

std::string status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A number outside the enum gets the same name as UNKNOWN.
    default: break;
  }
  return "Unknown";
}

std::string grpc_status_text(const grpc::Status& status) {
  std::string display = "status: " + status_code_name(status.error_code()) + ", message: \"" +
                        status.error_message() + "\"";
  // The details may be binary, so only their size goes into the text.
  if (!status.error_details().empty()) display += ", details: " + std::to_string(status.error_details().size()) + " bytes";
  return status_error_text(status.error_message(), error_chain_text({display}));
}

std::shared_ptr<grpc::Channel> make_relay_channel(const RelayEndpoint& endpoint, const ConnectOptions& options,
                                                  std::string root_certs_pem) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive_timeout.count()));
  // Keepalive pings go out even while no call is open on the channel.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent without data in between; with a limit, a quiet stream
  // would stop being probed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // gRPC also uses this value as the least time it gives a connection attempt, so an attempt is
  // not cut short before the set-up limit.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(options.setup_limit.count()));
  // Each attempt dials afresh: no connection shared with an earlier attempt's channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A failed call is reported to its owner instead of being repeated inside gRPC.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (endpoint.tls) {
    grpc::SslCredentialsOptions ssl;
    // With an empty string gRPC falls back to its default root certificates.
    ssl.pem_root_certs = std::move(root_certs_pem);
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // Creating the channel does not connect it; the GetState(true) in wait_channel_ready does.
  return grpc::CreateCustomChannel(endpoint.authority, creds, args);
}

namespace {

// Why the channel could not connect: the UNAVAILABLE status of a call that does not wait for
// the channel to become ready.
std::string setup_failure_reason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // A call that waited for readiness would sit in the queue instead of failing with the connection
  // error wanted here.
  ctx.set_wait_for_ready(false);
  // Bounds the blocking Next() below. This time comes on top of the limit given to
  // wait_channel_ready.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::CompletionQueue cq;
  grpc::ByteBuffer request, response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&ctx, std::string(kStreamMethod), request, &cq);
  call->StartCall();
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  (void)cq.Next(&tag, &ok);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (status.error_message().empty()) return "connection failed";
  return status.error_message();
}

}  // namespace

std::optional<std::string> wait_channel_ready(grpc::Channel& channel, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  // The argument true makes an idle channel start connecting; without it the wait would only
  // watch.
  auto state = channel.GetState(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) return std::nullopt;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // The channel is only borrowed, so the deleter does nothing. This holds because
      // setup_failure_reason ends its call and drops its stub before it returns.
      auto self = std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {});
      return "relay connect: " + error_chain_text({"transport error", setup_failure_reason(self)});
    }
    // Returns false once the deadline passes. It compares with the state last seen, so a change
    // made since then is noticed at once.
    if (!channel.WaitForStateChange(state, deadline)) return "relay connect timed out after " + duration_text(limit);
    state = channel.GetState(true);
  }
}

std::optional<RelayRedirect> redirect_target(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
    if (it == metadata.end()) return std::nullopt;
    std::string v(it->second.data(), it->second.size());
    for (unsigned char c : v)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return v;
  };
  auto endpoint = value("x-nt-redirect-endpoint");
  auto gateway = value("x-nt-redirect-gateway-id");
  // Half a redirect counts as none, also when one of the values was refused for its characters.
  if (!endpoint || !gateway) return std::nullopt;
  return RelayRedirect{std::move(*endpoint), std::move(*gateway)};
}

// Each channel has room for one result, so a callback can deliver with try_send, without blocking,
// before the coroutine has begun to wait.
RelayCall::RelayCall(const asio::any_io_executor& ex, std::shared_ptr<grpc::Channel> channel)
    : executor_(ex),
      channel_(std::move(channel)),
      stub_(channel_),
      headers_(ex, 1),
      read_done_(ex, 1),
      write_done_(ex, 1),
      done_(ex, 1) {
  ++g_live_calls;
}

RelayCall::~RelayCall() { --g_live_calls; }

int RelayCall::live_calls() { return g_live_calls.load(); }

void RelayCall::start() {
  // gRPC keeps only a raw pointer to the reactor, so the call owns itself until OnDone. The object
  // must already be held by a shared_ptr, or shared_from_this throws.
  self_ = shared_from_this();
  stub_.PrepareBidiStreamingCall(&context_, std::string(kStreamMethod), grpc::StubOptions(), this);
  // One hold for the reader and one for the writer, since both start operations from outside the
  // callbacks. They must be in place before StartCall, or the call could complete while a
  // coroutine is still about to use it.
  AddMultipleHolds(2);
  StartCall();
}

// The callback delivers one result per call, so this is to be awaited once.
asio::awaitable<bool> RelayCall::headers() {
  auto [ec, ok] = co_await headers_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && ok;
}

asio::awaitable<std::optional<std::string>> RelayCall::read() {
  // gRPC fills read_buf_ until OnReadDone, so only one read may be pending at a time.
  StartRead(&read_buf_);
  auto [ec, ok] = co_await read_done_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !ok) co_return std::nullopt;
  std::vector<grpc::Slice> slices;
  // An unreadable message gives an empty string, because nullopt would tell the caller that the
  // stream has ended.
  if (!read_buf_.Dump(&slices).ok()) co_return std::string();
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  co_return out;
}

asio::awaitable<bool> RelayCall::write(std::string message) {
  grpc::Slice slice(message);
  // The buffer is a member because it must stay untouched until OnWriteDone; hence one write at a
  // time.
  write_buf_ = grpc::ByteBuffer(&slice, 1);
  StartWrite(&write_buf_);
  auto [ec, ok] = co_await write_done_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && ok;
}

// Ends the request side only; responses can still arrive.
void RelayCall::writes_done() { StartWritesDone(); }

void RelayCall::reader_finished() {
  std::lock_guard lk(mu_);
  // The exchange makes a repeated call do nothing. Removing more holds than start() added would
  // break the reactor's count.
  if (!std::exchange(reader_held_, false)) return;
  RemoveHold();
}

void RelayCall::writer_finished() {
  std::lock_guard lk(mu_);
  if (!std::exchange(writer_held_, false)) return;
  RemoveHold();
}

asio::awaitable<grpc::Status> RelayCall::finished() {
  {
    std::lock_guard lk(mu_);
    // done_ carries a single wake-up, so a caller that comes after the end must be answered from
    // the stored status.
    if (status_) co_return *status_;
  }
  (void)co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(mu_);
  // The fallback covers a wait that ended with an error before OnDone stored a status.
  co_return status_.value_or(grpc::Status(grpc::StatusCode::UNKNOWN, "call ended without a status"));
}

void RelayCall::OnReadInitialMetadataDone(bool ok) { headers_.try_send(boost::system::error_code(), ok); }
void RelayCall::OnReadDone(bool ok) { read_done_.try_send(boost::system::error_code(), ok); }
void RelayCall::OnWriteDone(bool ok) { write_done_.try_send(boost::system::error_code(), ok); }

void RelayCall::OnDone(const grpc::Status& status) {
  std::shared_ptr<RelayCall> keep;
  {
    std::lock_guard lk(mu_);
    // Stored before done_ is signalled, so the coroutine it wakes finds the status.
    status_ = status;
    keep = std::move(self_);
  }
  done_.try_send(boost::system::error_code(), true);
  // This may be the last reference, and the call's end the channel's end. A channel's end
  // can shut down gRPC's shared callback queue, whose thread we are on: let go on the
  // runtime instead.
  asio::post(executor_, [keep = std::move(keep)] {});
}

}  // namespace nimbet::relay
