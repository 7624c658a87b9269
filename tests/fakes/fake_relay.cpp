/*
 * Plays a scripted gRPC peer and offers ways to disturb the network in front of it. Each incoming
 * call takes the next script and gets a record and a reactor under the same index; gRPC callbacks
 * fill the record while the test thread steers the reactor through that index. Where both locks
 * are needed, the relay's `mu` is taken before the reactor's `mu_`. The forwarder passes bytes
 * between socket pairs on its own threads, and the certificate helpers run the openssl command.
 */
#include "fakes/fake_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "proto/relay.pb.h"

namespace nimbet::test {

namespace {

std::string to_string(const grpc::ByteBuffer& buf) {
  // A message can be spread over several slices, so they are joined into one string.
  std::vector<grpc::Slice> slices;
  (void)buf.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

class RelayReactor;

// The service and the state its calls share. `records` and `live` grow together under `mu`, so one
// index fits both; records stay after the call ends, while the pointer in `live` goes back to
// null.
struct FakeRelay::Impl : grpc::CallbackGenericService {
  mutable std::mutex mu;
  std::deque<RelayCallScript> scripts;
  std::vector<RelayCallRecord> records;
  std::vector<RelayReactor*> live;  // by call index; null once done
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool tls = false;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

// Serves one call and deletes itself in OnDone. `mu_` guards the sending side, where gRPC allows
// one write at a time and a single Finish; received messages go straight into the relay's record
// under the relay's lock.
class RelayReactor final : public grpc::ServerGenericBidiReactor {
 public:
  RelayReactor(FakeRelay::Impl& relay, grpc::GenericCallbackServerContext* ctx, std::size_t index,
               RelayCallScript script)
      : relay_(relay), ctx_(ctx), index_(index) {
    if (script.reject) {
      for (const auto& [k, v] : script.reject->trailers) ctx_->AddTrailingMetadata(k, v);
      // Set before Finish so that later pushes, headers or a second finish are ignored. Finishing
      // before any headers were sent is what makes the answer trailers only.
      finished_ = true;
      Finish(grpc::Status(static_cast<grpc::StatusCode>(script.reject->code), script.reject->message));
      return;
    }
    if (!script.stall_reads) StartRead(&in_);
    if (!script.withhold_headers) send_headers();
    // With three messages the first is written at once and two wait in `outbox_`; a scripted
    // finish then waits until the third has been written.
    for (auto& m : script.push) push(std::move(m));
    if (script.finish) finish(script.finish->first, script.finish->second);
  }

  void send_headers() {
    std::lock_guard lk(mu_);
    // Initial metadata may be started only once, so a repeated request or one after the end does
    // nothing.
    if (headers_sent_ || finished_) return;
    headers_sent_ = true;
    StartSendInitialMetadata();
  }

  void push(std::string message) {
    std::lock_guard lk(mu_);
    if (finished_) return;
    outbox_.push_back(std::move(message));
    if (!writing_) write_next_locked();
  }

  void finish(int code, std::string message) {
    std::lock_guard lk(mu_);
    if (finished_) return;
    // Kept until the running write chain is done. A message pushed while the status is pending
    // still goes out before it, and a second finish replaces the status.
    pending_finish_ = grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
    if (!writing_) finish_locked();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lk(relay_.mu);
    auto& rec = relay_.records[index_];
    if (!ok) {
      // No message follows a failed read, so no new read is started.
      rec.half_closed = true;
      return;
    }
    const auto bytes = to_string(in_);
    ::relay::Frame frame;
    // All conditions must hold for a heartbeat; bytes that do not decode count as a frame. Frame,
    // heartbeat, frame gives an `order` of f, h, f with two frames and one heartbeat.
    if (frame.ParseFromString(bytes) && frame.has_target_device_uuid() &&
        frame.target_device_uuid() == "__nt_heartbeat__" && frame.envelope().empty()) {
      ++rec.heartbeats;
      rec.order.push_back('h');
    } else {
      rec.frames.push_back(bytes);
      rec.order.push_back('f');
    }
    // Only now may `in_` be reused, since its bytes have been copied out. Without this call the
    // client's next message would never be read.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writing_ = false;
    // After a failed write the queue and a pending status stay where they are; ending the call is
    // left to OnCancel.
    if (!ok) return;
    if (!outbox_.empty()) {
      write_next_locked();
    } else if (pending_finish_) {
      finish_locked();
    }
  }

  void OnCancel() override {
    {
      std::lock_guard lk(relay_.mu);
      relay_.records[index_].cancelled = true;
    }
    // A callback call completes only once Finish has been called, cancelled or not.
    std::lock_guard lk(mu_);
    // Finish may already have been called by a script or the test, and a second call is not
    // allowed.
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard lk(relay_.mu);
      relay_.records[index_].done = true;
      // Done under the relay's lock, so a test thread steering this call either completes first or
      // finds null. Only after that may the object be deleted.
      relay_.live[index_] = nullptr;
    }
    delete this;
  }

 private:
  // Needs `mu_` held, a non-empty queue and no write under way. The buffer is a member because it
  // has to live until OnWriteDone.
  void write_next_locked() {
    grpc::Slice slice(outbox_.front());
    outbox_.pop_front();
    out_ = grpc::ByteBuffer(&slice, 1);
    writing_ = true;
    StartWrite(&out_);
  }
  void finish_locked() {
    finished_ = true;
    Finish(*pending_finish_);
  }

  FakeRelay::Impl& relay_;
  grpc::GenericCallbackServerContext* ctx_;
  std::size_t index_;
  std::mutex mu_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool headers_sent_ = false;
  bool finished_ = false;
  std::optional<grpc::Status> pending_finish_;
};

// Scripts are handed out in the order in which calls reach this lock. The record exists before the
// reactor does, since the reactor's callbacks write to it by index.
grpc::ServerGenericBidiReactor* FakeRelay::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  RelayCallScript script;
  std::size_t index;
  {
    std::lock_guard lk(mu);
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    RelayCallRecord rec;
    for (const auto& [k, v] : ctx->client_metadata())
      rec.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    index = records.size();
    records.push_back(std::move(rec));
    // A placeholder that keeps `live` as long as `records` until the reactor exists.
    live.push_back(nullptr);
  }
  auto* reactor = new RelayReactor(*this, ctx, index, std::move(script));
  std::lock_guard lk(mu);
  // If the call has already ended, the reactor has deleted itself and its pointer must not be
  // stored.
  if (!records[index].done) live[index] = reactor;
  return reactor;
}

FakeRelay::FakeRelay(std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    creds = grpc::SslServerCredentials(opts);
    impl_->tls = true;
  }
  builder.AddListeningPort("127.0.0.1:0", creds, &impl_->port);
  // These three settings let a client ping often, even with no call open, without the server
  // dropping the connection for too many pings.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
}

// The deadline is already reached, so open calls are cancelled instead of awaited. Their last
// callbacks still use `impl_`, which is destroyed only after this body.
FakeRelay::~FakeRelay() { impl_->server->Shutdown(std::chrono::system_clock::now()); }

int FakeRelay::port() const { return impl_->port; }

std::string FakeRelay::endpoint() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeRelay::script(RelayCallScript s) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.push_back(std::move(s));
}

std::size_t FakeRelay::call_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records.size();
}

RelayCallRecord FakeRelay::call(std::size_t index) const {
  std::lock_guard lk(impl_->mu);
  // An index not reached yet gives an empty record, so a test can poll for a call before it
  // arrives.
  return index < impl_->records.size() ? impl_->records[index] : RelayCallRecord{};
}

// Holds the relay's lock during the whole call, which keeps the reactor from being deleted
// meanwhile. An unknown or finished index does nothing.
#define WITH_LIVE(index, expr)                                             \
  do {                                                                     \
    std::lock_guard lk(impl_->mu);                                         \
    if (index < impl_->live.size() && impl_->live[index]) impl_->live[index]->expr; \
  } while (0)

void FakeRelay::send_headers(std::size_t index) { WITH_LIVE(index, send_headers()); }
void FakeRelay::push(std::size_t index, std::string message) { WITH_LIVE(index, push(std::move(message))); }
void FakeRelay::finish(std::size_t index, int code, std::string message) {
  WITH_LIVE(index, finish(code, std::move(message)));
}

bool FakeRelay::eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks once more at the end, so `pred` runs at least once even with a limit of 0.
  return pred();
}

// ---- TcpForwarder ---------------------------------------------------------------------------

struct TcpForwarder::State {
  int listen_fd = -1;
  int target_port = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> frozen{false};
  std::mutex mu;
  // Client and server sockets of each connection. They are closed only in the destructor, so cut()
  // cannot hit a descriptor number that was reused.
  std::vector<int> fds;
  // The accepting thread first, then one thread per connection.
  std::vector<std::thread> threads;
};

namespace {

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpForwarder::TcpForwarder(int target_port) : state_(std::make_shared<State>()) {
  auto st = state_;
  st->target_port = target_port;
  st->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(st->listen_fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Each thread holds its own reference to the state. The 50 ms poll bounds how long a stop goes
  // unnoticed.
  st->threads.emplace_back([st] {
    for (;;) {
      pollfd p{st->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (st->stop) return;
        continue;
      }
      if (st->stop) return;
      int client = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = connect_loopback(st->target_port);
      // With the target down, the client sees its connection accepted and then closed, not
      // refused.
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lk(st->mu);
      st->fds.push_back(client);
      st->fds.push_back(server);
      st->threads.emplace_back([st, client, server] {
        char buf[16384];
        for (;;) {
          if (st->stop) return;
          // Bytes stay unread while both sockets remain open, so the peers see silence and not an
          // end. The stop flag is tested first, so a frozen connection can still be torn down.
          if (st->frozen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
          pollfd ps[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
          if (::poll(ps, 2, 50) <= 0) continue;
          for (int i = 0; i < 2; ++i) {
            // A hangup or error is also read: remaining data comes out first, then the read
            // returns 0 or less.
            if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = i == 0 ? client : server;
            const int to = i == 0 ? server : client;
            const auto n = ::read(from, buf, sizeof buf);
            // The end of either side ends both directions; half-closed connections are not kept.
            if (n <= 0) {
              ::shutdown(client, SHUT_RDWR);
              ::shutdown(server, SHUT_RDWR);
              return;
            }
            // A peer gone meanwhile must not raise SIGPIPE in the test process.
            (void)::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          }
        }
      });
    }
  });
}

TcpForwarder::~TcpForwarder() {
  state_->stop = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(state_->mu);
    // Moved out so that the joins run without the lock, which the accepting thread needs to
    // register a connection.
    threads = std::move(state_->threads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  {
    std::lock_guard lk(state_->mu);
    // Picks up connections registered after the move. The accepting thread is gone by now, and
    // connection threads never take this lock, so joining under it cannot deadlock.
    for (auto& t : state_->threads)
      if (t.joinable()) t.join();
    for (int fd : state_->fds) ::close(fd);
  }
  ::close(state_->listen_fd);
}

void TcpForwarder::cut() {
  std::lock_guard lk(state_->mu);
  // Shuts down present connections only; the listener goes on accepting new ones.
  for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
}

void TcpForwarder::freeze() { state_->frozen = true; }

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// `dir` goes into a shell command unquoted, so it must not contain blanks or shell characters. If
// the command fails, both texts are empty.
FakeRelay::Tls make_self_signed_cert(const std::string& dir) {
  const std::string key = dir + "/relay.key";
  const std::string cert = dir + "/relay.crt";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return FakeRelay::Tls{read_text(cert), read_text(key)};
}

PrivateCa make_private_ca(const std::string& dir) {
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.crt", key = dir + "/relay.key",
                    csr = dir + "/relay.csr", cert = dir + "/relay.crt", ext = dir + "/relay.ext";
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  // Three steps, each run only if the one before succeeded: create the authority, create the
  // server's key and signing request, sign the request with the extension file.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Nimbet Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      ca_key + " -out " + ca + " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + csr + " && openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
      " -CAcreateserial -days 1 -extfile " + ext + " -out " + cert;
  // The parentheses make the redirection cover all three commands.
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return {};
  return PrivateCa{FakeRelay::Tls{read_text(cert), read_text(key)}, ca, read_text(ca)};
}

}  // namespace nimbet::test
