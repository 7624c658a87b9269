/*
 * Serves scripted HTTP answers over plain sockets and records what clients send. accept_loop()
 * gives each connection a thread in serve(), which reads one request, has answer_for() record it
 * and pick an answer, waits if that answer is held, and writes it as its kind demands. mu_ guards
 * the routes, the recorded requests and the hold state, and cv_ announces holds, releases and
 * shutdown. The destructor sets stop_, which ends the accept loop and wakes held connections, then
 * joins the threads. ScopedServiceUrl works apart from this, on the process environment.
 */
#include "fakes/fake_account_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/base64.h"
#include "core/http_client.h"
#include "core/text.h"
#include "fakes/scripted_http_server.h"

namespace nimbet::test {

namespace {

// Bounds the reading of one request and wait_for_held(), so a missing byte or request ends in a
// failure and not a hang.
constexpr auto kGiveUp = std::chrono::seconds(10);

bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes. MSG_NOSIGNAL turns a client that has gone into an
    // error return; a SIGPIPE could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more bytes into `buf`; false at the end of the stream, an error or the deadline.
bool read_more(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  char chunk[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    // The short poll brings the loop back to check the deadline even when the client sends
    // nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Request line and headers of `head` (without the final blank line).
bool parse_head(std::string_view head, RecordedRequest& r) {
  auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  r.method = std::string(request_line.substr(0, sp1));
  r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // The last header has no line break after it, so line_end becomes npos there and the loop ends
  // once that line is parsed. Lines without a colon are skipped.
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  }
  return true;
}

std::string reply_head(const Answer& a, std::size_t content_length) {
  const auto phrase = net::reason_phrase(a.status);
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + (phrase.empty() ? "Unknown" : std::string(phrase)) +
                     "\r\n";
  // A scripted Content-Length replaces the computed one, so a test can announce a length that
  // differs from the body.
  bool has_length = false;
  for (const auto& [name, value] : a.headers) {
    if (text::equals_ascii_ci(name, "content-length")) has_length = true;
    head += name + ": " + value + "\r\n";
  }
  if (!has_length) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // When a header is repeated, the first one sent wins.
    if (text::equals_ascii_ci(n, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Answer Answer::json(int status, std::string body) {
  return Answer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

Answer Answer::text(int status, std::string body, std::string content_type) {
  return Answer{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

Answer Answer::cut(int status, std::string body, std::size_t bytes) {
  Answer a = json(status, std::move(body));
  a.kind = Kind::CloseAfterBodyBytes;
  a.body_bytes = bytes;
  return a;
}

Answer Answer::stalled(int status, std::string body, std::size_t bytes) {
  Answer a = text(status, std::move(body), "application/octet-stream");
  a.kind = Kind::StallAfterBodyBytes;
  a.body_bytes = bytes;
  return a;
}

Answer Answer::chunked(std::size_t bytes) {
  Answer a = text(200, "", "application/octet-stream");
  a.kind = Kind::Chunked;
  a.body_bytes = bytes;
  return a;
}

Answer Answer::close_without_reply() { return Answer{.kind = Kind::CloseWithoutReply}; }

// Callable only on a temporary or a moved answer, so it chains onto the factories, as in
// Answer::json(200, "{}").held().
Answer Answer::held() && {
  hold = true;
  return std::move(*this);
}

FakeAccountService::FakeAccountService() {
  listen_fd_ = listen_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The acceptor is joined first, so no thread is added to connections_ while the next loop walks
  // it. The listening socket outlives the acceptor, which polls it.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string FakeAccountService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeAccountService::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeAccountService::script(std::string method, std::string target, Answer answer) {
  std::lock_guard lk(mu_);
  routes_[method + " " + target].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeAccountService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeAccountService::requests_to(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving entries out of it leaves the record intact.
  for (auto& r : requests()) {
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

bool FakeAccountService::wait_for_held(std::size_t count) {
  std::unique_lock lk(mu_);
  // held_ counts the requests waiting at this moment, stalled answers included, and not those
  // already released.
  return cv_.wait_for(lk, kGiveUp, [&] { return held_ >= count; });
}

void FakeAccountService::release() {
  {
    std::lock_guard lk(mu_);
    // A counter needs no reset and frees only the present waiters: one that saved generation 3
    // leaves when it becomes 4, while a request held later saves 4 and waits for the next
    // release().
    ++release_generation_;
  }
  cv_.notify_all();
}

bool FakeAccountService::wait_released() {
  std::unique_lock lk(mu_);
  // The generation is read under the same lock that raises held_, so a release() made after
  // wait_for_held() has seen this request is sure to free it.
  const uint64_t generation = release_generation_;
  ++held_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stop_ || release_generation_ != generation; });
  --held_;
  // False means shutdown; serve() then drops a held answer unsent.
  return !stop_;
}

std::string FakeAccountService::jwt(std::string_view payload_json) {
  return base64::encode_url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64::encode_url(payload_json) + "." +
         base64::encode_url("signature");
}

std::string FakeAccountService::jwt(int64_t exp, const nlohmann::json& uid) {
  // uid is JSON, so a test can put a number, a string or null in the token.
  return jwt(nlohmann::json{{"exp", exp}, {"uid", uid}}.dump());
}

void FakeAccountService::accept_loop() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // This thread owns the descriptor and closes it after serve(), whichever way that returns.
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

Answer FakeAccountService::answer_for(const RecordedRequest& request) {
  std::lock_guard lk(mu_);
  // Recorded before the lookup and before any hold, so unscripted and held requests show up in
  // requests() too.
  requests_.push_back(request);
  // The exact target comes first: "GET /v?p=x" is tried before "GET /v". A queue that has run out
  // falls through to the next key.
  for (const auto& key : {request.method + " " + request.target, request.method + " " + request.path()}) {
    auto it = routes_.find(key);
    if (it == routes_.end() || it->second.empty()) continue;
    // A repeating answer is copied and stays in front, so answers queued behind it are not
    // reached.
    if (it->second.front().repeat) return it->second.front();
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  return Answer{.status = 404};
}

void FakeAccountService::serve(int fd) {
  // One deadline covers the head and the body together.
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  std::string buf;
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buf, deadline)) return;
  }
  RecordedRequest r;
  if (!parse_head(std::string_view(buf).substr(0, head_end), r)) return;
  std::size_t length = 0;
  if (auto v = r.header("content-length")) length = std::strtoull(v->c_str(), nullptr, 10);
  // A client that sends this header may hold its body back until the interim reply arrives.
  if (auto e = r.header("expect"); e && text::equals_ascii_ci(*e, "100-continue")) {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  // The 4 is the blank line's "\r\n\r\n": with head_end 50 and length 20, 74 bytes are needed.
  // Part of the body may already have come with the head.
  while (buf.size() < head_end + 4 + length) {
    if (!read_more(fd, buf, deadline)) return;
  }
  r.body = buf.substr(head_end + 4, length);

  Answer a = answer_for(r);
  if (a.hold && !wait_released()) return;
  switch (a.kind) {
    case Answer::Kind::CloseWithoutReply:
      return;
    case Answer::Kind::CloseAfterBodyBytes:
      send_all(fd, reply_head(a, a.body.size()) + a.body.substr(0, a.body_bytes));
      return;
    case Answer::Kind::Chunked: {
      // This kind ignores the answer's own status and headers.
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n")) {
        return;
      }
      const std::string piece(64 * 1024, 'z');
      for (std::size_t sent = 0; sent < a.body_bytes;) {
        const std::size_t n = std::min(piece.size(), a.body_bytes - sent);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        if (!send_all(fd, size_line) || !send_all(fd, std::string_view(piece).substr(0, n)) || !send_all(fd, "\r\n")) {
          return;
        }
        sent += n;
      }
      // The zero chunk marks a complete body; a failed send returns earlier, without it.
      send_all(fd, "0\r\n\r\n");
      return;
    }
    case Answer::Kind::StallAfterBodyBytes:
      send_all(fd, reply_head(a, a.body.size()) + a.body.substr(0, a.body_bytes));
      // The stalled connection counts as held, so wait_for_held() can tell when the partial body
      // is out.
      wait_released();
      return;
    case Answer::Kind::Reply:
      send_all(fd, reply_head(a, a.body.size()) + a.body);
      // Wait for the client to close first, so the answer is never cut by a reset.
      ::shutdown(fd, SHUT_WR);
      {
        // What still arrives is thrown away, until the client closes or sends nothing for 2
        // seconds.
        std::string rest;
        while (read_more(fd, rest, std::chrono::steady_clock::now() + std::chrono::seconds(2))) rest.clear();
      }
      return;
  }
}

ScopedServiceUrl::ScopedServiceUrl(const std::string& base_url) {
  // The proxy variables go as well, since a proxy could take the requests meant for the loopback
  // server.
  for (const char* name : {"NT_SERVER_URL", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    // The value is copied before unsetenv() can invalidate the pointer. An empty optional records
    // "was not set", which the destructor keeps apart from an empty value.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("NT_SERVER_URL", base_url.c_str(), 1);
}

ScopedServiceUrl::~ScopedServiceUrl() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace nimbet::test
