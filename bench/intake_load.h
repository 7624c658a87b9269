// Shared by the intake benchmarks: realistic hook events, a blocking loopback client, and a
// real `nimbet --headless` started on 127.0.0.1:7337 under the tests' machine-wide port lock.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_write.h"

namespace nimbet::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// event_body takes the event number modulo this count, so the session list it is given needs at
// least this many entries.
inline constexpr int kSessions = 8;
inline constexpr int kPort = 7337;

// What stays the same over all events of one session. The source also decides which transcript
// format write_fixture produces.
struct Session {
  std::string source;
  std::string id;
  std::string cwd;
  std::string transcript;
};

// One line of filler text of `bytes` bytes (ASCII, varied).
inline std::string reply_text(std::size_t bytes, int seed) {
  static const std::string words[] = {"build ",   "tests ",  "passed ", "refactor ", "module ",
                                      "parser ", "review ", "fixed ",  "warning ",  "commit "};
  std::string out;
  // Steps of 7 through ten words visit all ten before one repeats, as 7 and 10 share no factor:
  // seed 0 picks words 0, 7, 4, 1 and so on. The seed must not be negative, because % would then
  // give a negative index.
  int i = seed;
  while (out.size() < bytes) out += words[(i++ * 7) % 10];
  // The loop may overshoot by part of a word; the cut makes the length exact.
  out.resize(bytes);
  return out;
}

// Writes 40 steps, each a user line and an assistant line, in the shape that belongs to the
// source; a source other than codex or gemini gets the last shape. The JSON is put together by
// hand without escaping, which works because the filler holds only letters and spaces.
inline void write_fixture(const fs::path& file, const std::string& source) {
  std::ofstream out(file);
  for (int i = 0; i < 40; ++i) {
    // The sizes vary from 1,024 bytes at i = 0 to 4,031 at i = 31, then wrap: i = 32 gives 1,056.
    const std::string text = reply_text(1024 + (i * 97) % 3072, i);
    if (source == "codex") {
      out << R"({"timestamp":"2026-01-01T00:00:)" << (i % 60) << R"(Z","type":"event_msg","payload":{"type":"user_message","message":"step )"
          << i << R"("}})" << "\n";
      out << R"({"timestamp":"2026-01-01T00:01:)" << (i % 60)
          << R"(Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")"
          << text << R"("}]}})" << "\n";
    } else if (source == "gemini") {
      out << R"({"id":"u)" << i << R"(","type":"user","content":"step )" << i << R"("})" << "\n";
      out << R"({"id":"g)" << i << R"(","type":"gemini","content":")" << text << R"("})" << "\n";
    } else {
      out << R"({"type":"user","uuid":"u)" << i << R"(","message":{"content":"step )" << i << R"("}})" << "\n";
      out << R"({"type":"assistant","uuid":"a)" << i << R"(","message":{"content":[{"type":"text","text":")" << text
          << R"("}]}})" << "\n";
    }
  }
}

// Eight sessions of three tools, each with a transcript fixture in `root`.
inline std::vector<Session> make_sessions(const fs::path& root) {
  std::vector<Session> sessions;
  const char* sources[] = {"claude", "codex", "gemini"};
  for (int i = 0; i < kSessions; ++i) {
    Session s;
    // Eight sessions over three sources give three claude, three codex and two gemini sessions.
    s.source = sources[i % 3];
    s.id = fmt::format("sess-{}-{:04x}", s.source, 0x1000 + i * 77);
    s.cwd = fmt::format("/home/dev/project{}", i);
    s.transcript = (root / fmt::format("transcript-{}.jsonl", i)).string();
    write_fixture(s.transcript, s.source);
    sessions.push_back(std::move(s));
  }
  return sessions;
}

// The i-th event: session i % 8, step i / 8 of that session's endless run of turns.
inline std::string event_body(const std::vector<Session>& sessions, uint64_t i) {
  // For example, i = 83 is session 3 at step 10, which is turn 1, position 0: a new prompt.
  const Session& s = sessions[i % kSessions];
  const uint64_t step = i / kSessions;
  const uint64_t turn = step / 10;
  const uint64_t pos = step % 10;  // 0 prompt, 1..8 four tool calls, 9 stop
  nlohmann::json e;
  e["source"] = s.source;
  e["session_id"] = s.id;
  e["cwd"] = s.cwd;
  e["hook_version"] = "0.4.2";
  // Because eight is even, an even i means an even session index. Sessions 0, 2, 4 and 6 therefore
  // send the path with every event and the others never do.
  if (i % 2 == 0) e["transcript_path"] = s.transcript;
  if (pos == 0) {
    e["event"] = "UserPromptSubmit";
    e["turn_id"] = fmt::format("{}-t{}", s.id, turn);
    e["last_user_message"] = fmt::format("Please continue with step {} of the refactor", turn);
  } else if (pos == 9) {
    e["event"] = "Stop";
    e["turn_id"] = fmt::format("{}-t{}", s.id, turn);
    e["last_assistant_message"] = reply_text(1024 + (i * 131) % 3072, static_cast<int>(i));
  } else {
    static const char* tools[] = {"Bash", "Read", "Edit", "Grep"};
    // Positions 1 and 2 give call 0, positions 7 and 8 give call 3. The odd position is the
    // PreToolUse and the even one its PostToolUse, so both carry the same tool_use_id.
    const uint64_t call = (pos - 1) / 2;
    e["event"] = (pos % 2 == 1) ? "PreToolUse" : "PostToolUse";
    e["tool_name"] = tools[call];
    e["tool_use_id"] = fmt::format("toolu_{}_{}_{}", s.id, turn, call);
    switch (call) {
      case 0:
        e["tool_input"] = {{"command", fmt::format("cargo test --package core -- step{}", turn)},
                           {"description", "Run the tests"}};
        break;
      case 1:
        e["tool_input"] = {{"file_path", fmt::format("{}/src/module_{}.rs", s.cwd, turn % 50)}};
        break;
      case 2:
        e["tool_input"] = {{"file_path", fmt::format("{}/src/lib.rs", s.cwd)},
                           {"old_string", reply_text(200, static_cast<int>(turn))},
                           {"new_string", reply_text(240, static_cast<int>(turn) + 1)}};
        break;
      default:
        e["tool_input"] = {{"pattern", "fn main"}, {"path", s.cwd}};
    }
  }
  // The body is serialised first because the Content-Length header needs its size in bytes.
  const std::string body = nimbet::json::compact(e);
  return fmt::format(
      "POST /state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kPort, body.size(), body);
}

// One exchange on a fresh connection: the reply body, or none on failure.
inline std::optional<std::string> exchange(const std::string& request, int port = kPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string_view rest = request;
    bool ok = true;
    while (ok && !rest.empty()) {
      // send may take only part of the request, so the loop drops what was sent and goes on.
      // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
      // SIGPIPE that would end the benchmark.
      const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) ok = false;
      else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    char buf[8192];
    while (ok) {
      // A result of 0 means the server has closed, which is the only sign that the reply is
      // complete. The request therefore has to ask for "Connection: close"; on a connection kept
      // open this call would go on waiting.
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) ok = false;
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    // A server that closes without answering yields an empty string, not nullopt.
    if (ok) out = std::move(reply);
  }
  ::close(fd);
  return out;
}

// Resident memory in kB, or -1 when the process or the line is not there. atol skips the blanks
// before the number and stops at the unit.
inline long vm_rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A connection that sent half a request head and stays silent.
inline int half_sent_connection() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The text breaks off inside a header name, so the blank line that ends a request head never
  // arrives. On success the caller owns the descriptor and closes it to end the connection.
  const std::string_view half = "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells only that something accepts connections on the port, not which program it is.
inline bool port_open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline fs::path nimbet_binary() {
  if (const char* b = std::getenv("NIMBET_BIN")) return b;
  return fs::read_symlink("/proc/self/exe").parent_path() / "nimbet";
}

// Owns the child process and the port lock for its lifetime. The constructor does not report a
// failed start, so a user has to ask up() before sending load.
class RunningNimbet {
 public:
  explicit RunningNimbet(const fs::path& root) {
    // The same machine-wide lock the tests take before they start the real program.
    lock_fd_ = ::open("/tmp/nimbet-port-7337.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Blocks until another holder lets go. O_CLOEXEC keeps the descriptor out of the child, which
    // would otherwise hold the lock as well.
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    const std::string bin = nimbet_binary().string();
    // This is the child's whole environment. HOME and the data directory point below root, so the
    // run does not use the user's own.
    std::vector<std::string> env_texts = {"HOME=" + (root / "home").string(),
                                          "XDG_DATA_HOME=" + (root / "data").string(), "PATH=/usr/bin:/bin"};
    // Since nothing is inherited, a malloc setting made for the benchmark has to be passed on by
    // hand.
    if (const char* m = std::getenv("MALLOC_ARENA_MAX")) env_texts.push_back(std::string("MALLOC_ARENA_MAX=") + m);
    std::vector<char*> envp;
    // The pointers are taken after the last push_back, because growing env_texts could move the
    // strings and leave them dangling.
    for (auto& s : env_texts) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = bin, arg1 = "--headless";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn leaves the pid unspecified on failure, so it is set back to -1, which the other
    // methods read as no child.
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !port_open() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~RunningNimbet() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // The child is reaped before the lock is released, so the next holder does not start while
      // this process still has the port.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  pid_t pid() const { return pid_; }
  bool up() const { return pid_ > 0 && port_open(); }

 private:
  pid_t pid_ = -1;
  int lock_fd_ = -1;
};

}  // namespace nimbet::bench
