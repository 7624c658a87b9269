/*
 * Lets one running program per folder and app id hold a file lock, and lets later starts notify it
 * over a Unix socket. A start calls acquire: whoever gets the lock binds the socket and becomes
 * First, while others connect, send a line and wait for the connection to close. The first
 * instance then calls serve, whose thread accepts those connections and runs the callback for each
 * accepted start. The lock guards the socket file from bind to unlink, so it has to outlive both.
 */
#include "platform/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nimbet::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRetryPause{50};
// A later start sends one short line; more is not read.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kReadLimitMs = 2000;

std::string sys_error(int err) { return std::strerror(err); }

// Sole owner of a descriptor, closed on scope exit; -1 means none. Early returns below rely on
// this to close sockets and files.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The terminating NUL has to fit as well, so a path exactly as long as sun_path is refused
  // rather than cut.
  if (s.size() >= sizeof addr.sun_path) return fail("the socket path " + s + " is too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a closed peer into an error return; a SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped because poll takes a negative timeout as endless: 30 ms past the deadline gives 0, not
  // -30.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Uses XDG_RUNTIME_DIR when it is absolute, else a per-user folder under the temporary directory:
// app id "nimbet" and user 1000 give /tmp/nimbet-1000 when that directory is /tmp.
Result<fs::path> runtime_dir(std::string_view app_id) {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return fs::path(v);
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path dir = base / (std::string(app_id) + "-" + std::to_string(::getuid()));
  // An existing folder is accepted here, which is why its type and owner are checked next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("create " + dir.string() + ": " + sys_error(errno));
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link placed under this name fails the folder test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return fail("inspect " + dir.string() + ": " + sys_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return fail(dir.string() + " belongs to another user");
  return dir;
}

// State shared by the guard and its server thread. It lives on the heap at a fixed address, so the
// thread can keep a plain pointer to it until it is joined.
struct LocalInstanceGuard::Impl {
  fs::path folder;
  std::string app_id;
  std::chrono::milliseconds reach_for;
  Fd lock;
  Fd listener;
  bool first = false;
  int stop_pipe[2] = {-1, -1};
  std::thread server;

  fs::path lock_path() const { return folder / (app_id + ".lock"); }
  fs::path socket_path() const { return folder / (app_id + ".sock"); }

  // Takes the lock without waiting; the held lock's descriptor stays open for our lifetime.
  Result<bool> try_lock() {
    // The lock belongs to the open file, so a started program inheriting this descriptor would
    // keep the lock held after we end; O_CLOEXEC prevents that.
    Fd fd(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("open " + lock_path().string() + ": " + sys_error(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      return fail("lock " + lock_path().string() + ": " + sys_error(errno));
    }
    // Moved into the member because closing the last descriptor drops the lock.
    lock.reset(fd.release());
    return true;
  }

  Status listen_now() {
    auto addr = socket_address(socket_path());
    if (!addr) return fail(addr.error());
    // Only the holder of the lock gets here: a socket file left by an earlier holder is stale.
    ::unlink(socket_path().c_str());
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return fail("socket: " + sys_error(errno));
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return fail("bind " + socket_path().string() + ": " + sys_error(errno));
    }
    // Starts that connect before serve is called wait in this queue, with their own deadlines
    // already running.
    if (::listen(s.get(), 16) != 0) return fail("listen " + socket_path().string() + ": " + sys_error(errno));
    listener.reset(s.release());
    // Set only once the socket listens; serve and the destructor's removal of the socket file
    // depend on it.
    first = true;
    return {};
  }

  // One attempt to hand `line` over. nullopt: nobody listens yet (try again).
  std::optional<Status> hand_over(std::string_view line, Clock::time_point deadline) {
    auto addr = socket_address(socket_path());
    if (!addr) return fail(addr.error());
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return fail("socket: " + sys_error(errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      const int err = errno;
      // No file yet, a file without a listener, or a full queue: each can pass, so the caller
      // tries again. Other errors are final.
      if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) return std::nullopt;
      return fail("connect " + socket_path().string() + ": " + sys_error(err));
    }
    std::string msg(line);
    msg += '\n';
    if (!write_all(s.get(), msg)) return fail("send to the running program: " + sys_error(errno));
    ::shutdown(s.get(), SHUT_WR);
    // The holder closes the connection once it has taken the start in.
    char buf[256];
    // Only the end of the stream counts as the answer; bytes that arrive before it are dropped and
    // the wait goes on.
    for (;;) {
      pollfd p{s.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, remaining_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return fail("the running program did not answer");
      const ssize_t n = ::read(s.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Status{};
      if (n < 0) return fail("the running program dropped the connection: " + sys_error(errno));
    }
  }

  // Handles one connection at a time on the server thread until the stop pipe becomes readable.
  void serve_loop(const std::function<void()>& on_second) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins over starts still waiting.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel reports the peer's user id; a connection from another user is closed without
      // running the callback.
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      if (!read_line(conn.get())) continue;
      // Runs on the server thread, without the line's text. The later start waits until this
      // returns, or until its deadline passes.
      on_second();
      // Closing tells the later start that it may end.
    }
  }

  // Reads up to the line feed (or the end), bounded in size and time.
  static bool read_line(int fd) {
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kReadLimitMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
      total += static_cast<std::size_t>(n);
      // An overlong line still counts as a start. Sixteen full reads give exactly 65536 and go on;
      // the seventeenth passes the limit and ends the reading.
      if (total > kMaxLine) return true;
    }
  }
};

LocalInstanceGuard::LocalInstanceGuard(fs::path folder, std::string app_id, std::chrono::milliseconds reach_for)
    : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  impl_->app_id = std::move(app_id);
  impl_->reach_for = reach_for;
}

// Stops the thread before closing what it polls. The join waits for a running callback, so the
// guard must not be destroyed from inside that callback.
LocalInstanceGuard::~LocalInstanceGuard() {
  if (impl_->server.joinable()) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->stop_pipe[1], &b, 1);
    impl_->server.join();
  }
  for (int fd : impl_->stop_pipe) {
    if (fd >= 0) ::close(fd);
  }
  // Only the instance that bound the socket removes it. The lock goes later, with impl_; released
  // earlier, a new holder could bind and lose its fresh socket file here.
  if (impl_->first) {
    impl_->listener.reset();
    ::unlink(impl_->socket_path().c_str());  // still under our lock
  }
}

fs::path LocalInstanceGuard::lock_path() const { return impl_->lock_path(); }
fs::path LocalInstanceGuard::socket_path() const { return impl_->socket_path(); }

// Alternates between taking the lock and reaching its holder, so a holder that ends midway is
// replaced by this start. The deadline is checked after a full attempt, so even a zero reach_for
// gets one. With 200 ms and quick refusals, attempts come at about 0, 50, 100, 150 and 200 ms.
Result<InstanceGuard::Role> LocalInstanceGuard::acquire(std::string_view line) {
  const auto deadline = Clock::now() + impl_->reach_for;
  for (;;) {
    auto locked = impl_->try_lock();
    if (!locked) return fail("single instance: " + locked.error());
    if (*locked) {
      if (auto st = impl_->listen_now(); !st) return fail("single instance: " + st.error());
      return Role::First;
    }
    if (auto handed = impl_->hand_over(line, deadline)) {
      if (!*handed) return fail("single instance: " + handed->error());
      return Role::HandedOver;
    }
    // The holder has not bound its socket yet, or has just ended: try the lock again.
    if (Clock::now() >= deadline) {
      return fail("single instance: another Nimbet holds " + impl_->lock_path().string() +
                  " but cannot be reached at " + impl_->socket_path().string());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void LocalInstanceGuard::serve(std::function<void()> on_second_instance) {
  // Does nothing for an instance that is not first, or when the server already runs.
  if (!impl_->first || impl_->server.joinable()) return;
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) return;
  impl_->server = std::thread([impl = impl_.get(), cb = std::move(on_second_instance)] { impl->serve_loop(cb); });
}

}  // namespace nimbet::platform
