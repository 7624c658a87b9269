// Runs a real program for end-to-end tests: arguments, environment, standard input,
// captured standard output and error, signals, exit code.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbet::test {

// The socket of the session bus every child gets unless its options name another: it never exists.
inline constexpr const char* kNoSessionBus = "/nonexistent/nimbet-tests/no-session-bus";

// The current environment, then DBUS_SESSION_BUS_ADDRESS at kNoSessionBus and DISPLAY unset,
// then `env_unset`, then `env_set`.
struct ChildOptions {
  std::vector<std::string> argv;                 // argv[0] is the program path
  std::map<std::string, std::string> env_set;    // added to (or replacing in) the current environment
  std::vector<std::string> env_unset;
  std::optional<std::string> cwd;
  std::string stdin_data;                        // written, then standard input is closed
  bool keep_stdin_open = false;                  // for programs that read call lines
};

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();  // kills the process if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (bounded) until standard output holds a line containing `needle`; returns it.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Same on standard error.
  std::optional<std::string> wait_for_err(const std::string& needle,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  void write_stdin(const std::string& data);
  void close_stdin();
  void signal(int sig);
  // Waits (bounded) for exit; kills the process when the limit passes.
  ChildResult wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out_so_far();
  std::string err_so_far();

 private:
  void pump(std::chrono::milliseconds budget);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool exited_ = false;
  ChildResult result_;
};

// Runs to completion.
ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Blocks until a TCP connect to 127.0.0.1:port succeeds (bounded).
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace nimbet::test
