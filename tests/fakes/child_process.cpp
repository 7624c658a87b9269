/*
 * Starts a program with its three standard streams on pipes and collects what it prints. The
 * constructor forks and execs; after that nothing reads in the background: output reaches out_buf_
 * and err_buf_ only inside pump(), which the waiting and *_so_far() calls drive. wait() closes
 * standard input, polls for the exit within its limit and keeps the result for later calls. run()
 * does all of this in one step, while wait_for_port() probes a server by connecting to it.
 */
#include "fakes/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nimbet::test {

namespace {
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

Child::Child(const ChildOptions& o) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program; the dup2 copies lack the flag, so 0,
  // 1 and 2 survive. Otherwise the child would hold the write end of its own standard input and
  // never see it end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // No child reaches the developer's session: a session bus that does not exist (GDBus would
  // otherwise find one under XDG_RUNTIME_DIR) and no display, unless the test names its own.
  env["DBUS_SESSION_BUS_ADDRESS"] = std::string("unix:path=") + kNoSessionBus;
  env.erase("DISPLAY");
  // Unset runs before set, so a name in both lists ends up set.
  for (const auto& k : o.env_unset) env.erase(k);
  for (const auto& [k, v] : o.env_set) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into env_strings and args, which must not change before the exec. Building
  // them before the fork leaves only system calls for the child.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    // The test sees a failed chdir as exit code 126 and a failed exec as 127. A relative argv[0]
    // is resolved after the chdir.
    if (o.cwd && ::chdir(o.cwd->c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // pump() reads until nothing is left, which would block on a blocking pipe. in_ stays blocking,
  // so write_stdin() waits while its pipe is full.
  set_nonblock(out_);
  set_nonblock(err_);
  if (!o.stdin_data.empty()) write_stdin(o.stdin_data);
  if (!o.keep_stdin_open) close_stdin();
}

Child::~Child() {
  // After wait() has reaped the child, its pid may belong to another process.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::write_stdin(const std::string& data) {
  std::size_t done = 0;
  while (in_ >= 0 && done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    // An interrupted write is retried; another error drops the rest of the data silently.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // -1 keeps a second call or the destructor from closing a descriptor number that has been
  // reused.
  in_ = -1;
}

void Child::signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

void Child::pump(std::chrono::milliseconds budget) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(budget.count())) <= 0) return;
  char buf[65536];
  for (auto [fd, buf_str] : {std::pair{out_, &out_buf_}, std::pair{err_, &err_buf_}}) {
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is the end of the stream; a negative result usually means the pipe is empty for now.
      if (n <= 0) break;
      buf_str->append(buf, static_cast<std::size_t>(n));
    }
  }
}

namespace {
std::optional<std::string> find_line(const std::string& buf, const std::string& needle) {
  std::size_t start = 0;
  while (start < buf.size()) {
    auto end = buf.find('\n', start);
    if (end == std::string::npos) return std::nullopt;  // only complete lines
    std::string line = buf.substr(start, end - start);
    if (line.find(needle) != std::string::npos) return line;
    start = end + 1;
  }
  return std::nullopt;
}
}  // namespace

// Each call searches from the start of the buffer, so the same needle finds the same first line
// again.
std::optional<std::string> Child::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto l = find_line(out_buf_, needle)) return l;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> Child::wait_for_err(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto l = find_line(err_buf_, needle)) return l;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
}

std::string Child::out_so_far() {
  pump(std::chrono::milliseconds(0));
  return out_buf_;
}
std::string Child::err_so_far() {
  pump(std::chrono::milliseconds(0));
  return err_buf_;
}

ChildResult Child::wait(std::chrono::milliseconds limit) {
  if (exited_) return result_;
  close_stdin();
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // Reading while waiting keeps a talkative child from blocking on a full pipe and never
    // exiting.
    pump(std::chrono::milliseconds(10));
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
  }
  // Drain what is left.
  for (int i = 0; i < 5; ++i) pump(std::chrono::milliseconds(5));
  exited_ = true;
  result_.out = out_buf_;
  result_.err = err_buf_;
  // An exit with 3 gives exit_code 3 and signal 0; a SIGKILL gives exit_code -1 and signal 9.
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit) {
  Child c(options);
  return c.wait(limit);
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, because one whose connect failed cannot be reused portably.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nimbet::test
