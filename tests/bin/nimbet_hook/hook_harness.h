// Runs the built nimbet-hook with a payload on standard input, a temporary HOME and log
// file, and NIMBET_SERVER pointing at a scripted loopback server (or at nothing).
#pragma once
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/scripted_http_server.h"
#include "fakes/temp_dir.h"

namespace nimbet::test {

struct HookRun {
  int exit_code = -1;
  std::string out, err;
  std::vector<std::string> log;  // lines with their time text removed
  std::string pid;
};

// Answers /state with an empty 200 and /permission with `permission_reply`.
class FakeNimbet {
 public:
  explicit FakeNimbet(Script permission_reply = http_reply(200, ""), Script state_reply = http_reply(200, ""))
      : server_([permission_reply, state_reply](const HttpRequest& r) {
          return r.path.ends_with("/permission") ? permission_reply : state_reply;
        }) {}
  std::string url() const { return server_.base_url(); }
  std::vector<HttpRequest> requests() { return server_.requests(); }
  // Bodies of the requests to one path.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r.body);
    }
    return out;
  }

 private:
  ScriptedHttpServer server_;
};

inline std::string hook_response(const std::string& behavior) {
  return R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":")" + behavior +
         R"("}}})";
}

// A server URL where nothing listens.
inline std::string nimbet_down() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

class HookRunner {
 public:
  std::string home() const { return home_.str(); }
  std::string log_path() const { return home_.str() + "/logs/hook.log"; }

  HookRun run(std::vector<std::string> args, const std::string& input, const std::string& server,
              std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), std::string(NIMBET_BIN_DIR) + "/nimbet-hook");
    env.emplace("HOME", home_.str());
    env.emplace("NIMBET_HOOK_LOG", log_path());
    env.emplace("NIMBET_SERVER", server);
    std::vector<std::string> unset = {"USERPROFILE"};
    if (!env.contains("NT_TMUX_SESSION")) unset.push_back("NT_TMUX_SESSION");
    std::error_code ec;
    std::filesystem::remove(log_path(), ec);
    Child c({.argv = args, .env_set = env, .env_unset = unset, .cwd = home_.str(), .stdin_data = input});
    HookRun r;
    r.pid = std::to_string(c.pid());
    auto done = c.wait();
    r.exit_code = done.exit_code;
    r.out = done.out;
    r.err = done.err;
    r.log = read_log();
    return r;
  }

  std::vector<std::string> read_log() const {
    std::ifstream f(log_path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(ss.str());
    while (std::getline(in, line)) lines.push_back(strip_time(line));
    return lines;
  }

 private:
  // "<secs>.<ms>Z " at the start of a line; continuation lines of a message have none.
  static std::string strip_time(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 0 || line.compare(i, 1, ".") != 0) return line;
    std::size_t j = i + 1;
    while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (j - i - 1 != 3 || line.compare(j, 2, "Z ") != 0) return line;
    return line.substr(j + 2);
  }

  TempDir home_;
};

}  // namespace nimbet::test
