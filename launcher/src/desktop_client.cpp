/*
 * Posts small JSON bodies over HTTP to the desktop server and picks what the launcher needs out of
 * the reply. Registration and lookup each build a body and a URL and hand them to post_to_desktop,
 * which tries a plain socket first and, under WSL, curl.exe when that fails. The socket road
 * splits the URL, connects, sends the request and reads until the server closes; read_reply then
 * checks the status and cuts off the head. Errors travel as texts in Result: registration prints
 * them as a notice, lookup turns them into an empty answer.
 */
#include "desktop_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>

#include "core/text.h"
#include "json_text.h"
#include "process.h"
#include "session_env.h"

namespace nimbet::launcher {

namespace {

constexpr std::string_view kWindowsCurl = "/mnt/c/Windows/System32/curl.exe";

std::string sys_error(int err) { return std::strerror(err); }

// Decimal digits only, within 16 bits; the texts of a strict number parser.
Result<uint16_t> parse_u16(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v at 65535 or less before the next multiplication, so 32 bits
    // cannot overflow. For "65536" the last step gives 6553 * 10 + 6 and is refused.
    if (v > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<uint16_t>(v);
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string io_error_text(int err, const char* what) {
  // A send or receive that runs into its socket timeout reports EAGAIN, whose system text would
  // not mention time.
  if (err == EAGAIN || err == EWOULDBLOCK) return std::string(what) + " timed out";
  return sys_error(err);
}

// The socket is non-blocking only while connecting, so that poll can enforce the limit. The old
// flags come back on success, because the later send and recv calls rely on blocking with
// timeouts.
Status connect_with_limit(int fd, const addrinfo& addr, std::chrono::milliseconds limit) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(sys_error(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (n < 0) return fail(sys_error(errno));
    if (n == 0) return fail(sys_error(ETIMEDOUT));
    // poll also reports a failed connection as ready; SO_ERROR tells whether it was made or, for
    // example, refused.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(sys_error(so_error));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

Result<HttpTarget> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return fail("only http:// URLs supported");
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  HttpTarget target;
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    target.host = std::string(authority);
    target.port = 80;
  } else {
    auto port = parse_u16(authority.substr(colon + 1));
    if (!port) return fail(port.error());
    target.host = std::string(authority.substr(0, colon));
    target.port = *port;
  }
  return target;
}

std::string build_request(const HttpTarget& target, std::string_view body) {
  std::string req;
  req += "POST " + target.path + " HTTP/1.1\r\n";
  req += "Host: " + target.host + ":" + std::to_string(target.port) + "\r\n";
  req += "Content-Type: application/json\r\n";
  // The length is in bytes, not characters, which matters for bodies with text outside ASCII.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // post_direct takes the closing of the connection as the end of the reply, so a server that kept
  // it open would leave recv waiting until its timeout.
  req += "Connection: close\r\n";
  req += "\r\n";
  req += body;
  return req;
}

Result<std::string> read_reply(std::string_view reply) {
  if (reply.empty()) return fail("no response");
  std::string_view status_line = reply.substr(0, reply.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  // The second white-space separated word is the status code.
  std::string_view words = status_line;
  auto skip_space = [](std::string_view& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  };
  auto take_word = [](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && !std::isspace(static_cast<unsigned char>(s[n]))) ++n;
    auto w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  };
  skip_space(words);
  take_word(words);
  skip_space(words);
  auto code = parse_u16(take_word(words));
  if (!code || *code < 200 || *code > 299) return fail(std::string(status_line));
  auto split = reply.find("\r\n\r\n");
  // A good status without a blank line after the head counts as success with an empty body.
  if (split == std::string_view::npos) return std::string();
  return std::string(reply.substr(split + 4));
}

// limits.connect bounds the connection attempt, while limits.io bounds each wait in send or recv,
// not the exchange as a whole.
Result<std::string> post_direct(std::string_view url, std::string_view body, ClientLimits limits) {
  auto target = split_url(url);
  if (!target) return fail(target.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(target->host.c_str(), std::to_string(target->port).c_str(), &hints, &found);
  // EAI_SYSTEM means that the real cause is in errno; the other codes have their own texts.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? sys_error(errno) : std::string(::gai_strerror(rc)));
  if (!found) return fail("could not resolve server");
  // This copies the struct but not the address it points to, so the list may be freed only after
  // connecting.
  addrinfo first = *found;  // only the first address is used
  Socket sock(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol));
  if (sock.fd() < 0) {
    // Saved first, since freeing the list could change errno.
    int e = errno;
    ::freeaddrinfo(found);
    return fail(sys_error(e));
  }
  auto connected = connect_with_limit(sock.fd(), first, limits.connect);
  ::freeaddrinfo(found);
  if (!connected) return fail(connected.error());

  timeval tv{};
  // Whole seconds and the rest in microseconds: 2500 ms becomes 2 and 500000.
  tv.tv_sec = static_cast<time_t>(limits.io.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limits.io.count() % 1000) * 1000);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string request = build_request(*target, body);
  std::string_view pending = request;
  while (!pending.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the launcher. A short send leaves the rest in `pending` for the next round.
    ssize_t n = ::send(sock.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno, "write"));
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string reply;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno, "read"));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(reply)) return fail("stream did not contain valid UTF-8");
  return read_reply(reply);
}

Result<std::string> post_via_curl(std::string_view url, std::string_view body, const Env& env) {
  std::string program;
  // The bare name goes first; the fixed path can still work when the Windows folders are not in
  // PATH. A candidate counts only if it runs and exits with 0.
  for (std::string_view candidate : {std::string_view("curl.exe"), kWindowsCurl}) {
    auto probe = run_captured({std::string(candidate), "--version"}, env);
    if (probe && probe->exit_code == 0) {
      program = std::string(candidate);
      break;
    }
  }
  if (program.empty()) return fail("curl.exe not reachable from WSL");
  // The body goes through standard input ("@-"), unchanged thanks to --data-binary.
  // --fail-with-body makes an HTTP error a non-zero exit, and -sS hides progress but keeps the
  // message that becomes the error text below.
  auto run = run_captured({program, "-sS", "--fail-with-body", "--max-time", "2", "-X", "POST", "-H",
                           "Content-Type: application/json", "--data-binary", "@-", std::string(url)},
                          env, body);
  if (!run) return fail("spawn " + program + ": " + run.error());
  if (run->io_error) return fail(*run->io_error);
  if (run->exit_code == 0) return text::lossy(run->out);
  return fail(std::string(text::trim(text::lossy(run->err))));
}

Result<std::string> post_to_desktop(std::string_view url, std::string_view body, const Env& env,
                                    ClientLimits limits) {
  auto direct = post_direct(url, body, limits);
  // A reply with a status outside 2xx is a failure too, so under WSL it also leads to curl.
  if (direct || !is_wsl(env)) return direct;
  auto curl = post_via_curl(url, body, env);
  if (curl) return curl;
  // Both texts are kept, so the notice shows why each road failed.
  return fail(direct.error() + "; curl.exe fallback: " + curl.error());
}

std::string server_base(const Env& env) {
  // Callers append a path that starts with "/", so the variable's value should not end in one.
  return env.get_text("NIMBET_SERVER").value_or(std::string(kDefaultServer));
}

// Absent values are written as null, so the set of keys is the same for every launcher. A chain of
// 12 and 3 becomes [12,3], an empty one [].
std::string register_body(std::string_view session_name, std::string_view tool, std::string_view cwd,
                          const LauncherInfo& info) {
  auto opt_text = [](const std::optional<std::string>& v) { return v ? json_string(*v) : std::string("null"); };
  std::string chain = "[";
  for (std::size_t i = 0; i < info.pid_chain.size(); ++i) {
    if (i) chain += ',';
    chain += std::to_string(info.pid_chain[i]);
  }
  chain += ']';
  std::string b = "{";
  b += "\"tmux_name\":" + json_string(session_name);
  b += ",\"tool\":" + json_string(tool);
  b += ",\"cwd\":" + json_string(cwd);
  b += ",\"launcher_pid\":" + std::to_string(info.pid);
  b += ",\"launcher_parent_pid\":" + json_opt_number(info.parent_pid);
  b += ",\"launcher_tty\":" + opt_text(info.tty);
  b += ",\"launcher_term_program\":" + opt_text(info.term_program);
  b += ",\"launcher_bundle_id\":" + opt_text(info.bundle_id);
  b += ",\"launcher_terminal_app\":" + opt_text(info.terminal_app);
  b += ",\"launcher_terminal_pid\":" + json_opt_number(info.terminal_pid);
  b += ",\"launcher_pid_chain\":" + chain;
  b += ",\"launcher_terminal_hwnd\":" + (info.terminal_hwnd ? std::to_string(*info.terminal_hwnd) : "null");
  b += "}";
  return b;
}

std::string lookup_body(std::string_view session_name) {
  return "{\"tmux_name\":" + json_string(session_name) + "}";
}

// Searches the text without parsing JSON: {"ai_session_id": "abc"} gives abc. A null has no
// opening quote and an empty string ends at once, so both give nullopt.
std::optional<std::string> find_ai_session_id(std::string_view reply) {
  constexpr std::string_view kKey = "\"ai_session_id\"";
  auto key = reply.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  auto colon = reply.find(':', key + kKey.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = text::trim_start(reply.substr(colon + 1));
  if (!value.starts_with('"')) return std::nullopt;
  value.remove_prefix(1);
  auto end = value.find('"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(value.substr(0, end));
}

void register_session(std::string_view session_name, std::string_view tool, std::string_view cwd,
                      const LauncherInfo& info, const Env& env, std::FILE* err) {
  auto body = register_body(session_name, text::lossy(tool), cwd, info);
  auto r = post_to_desktop(server_base(env) + "/tmux/register", body, env);
  // Failure is only reported, not returned, so the caller can go on to start the session.
  if (!r) {
    std::fprintf(err, "[nimbet] 提示: 未能注册到桌面端 (%s)，会话仍会启动但暂不可远程控制。\n", r.error().c_str());
  }
}

std::optional<std::string> lookup_agent_session(std::string_view session_name, const Env& env) {
  auto r = post_to_desktop(server_base(env) + "/tmux/lookup", lookup_body(session_name), env);
  // An unreachable server, an error status and a reply without an id all look the same to the
  // caller.
  if (!r) return std::nullopt;
  return find_ai_session_id(*r);
}

}  // namespace nimbet::launcher
