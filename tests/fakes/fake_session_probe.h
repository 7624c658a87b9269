// A scripted SessionProbe for engine tests: answers from tables, records every call, and
// can run a hook on each call (tests block inside a probe with a latch).
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "state/session_probe.h"

namespace nimbet::test {

class FakeSessionProbe final : public state::SessionProbe {
 public:
  // What the tests script; set before the engine runs, or under lock().
  std::map<uint32_t, bool> alive;      // process table; missing pids are dead (pid 0 is alive)
  std::map<uint32_t, bool> wsl_alive;  // missing pids are dead
  std::map<uint32_t, std::vector<uint32_t>> chains;  // missing: [pid]
  std::vector<std::string> hints;                   // answer of title_hints
  state::ForegroundMatch foreground;                 // answer of foreground_matches_session
  std::map<uint32_t, state::TerminalAppMatch> terminals;
  std::string diagnostic = "diag";
  // Runs at the start of every call with the method's name, outside the fake's lock.
  std::function<void(const std::string&)> on_call;

  struct Call {
    std::string method;
    uint32_t pid = 0;
    std::vector<uint32_t> pids;
    std::vector<std::string> hints;
    std::optional<std::string> cwd;
    std::string source;
  };
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int count(const std::string& method) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }
  void clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  bool process_alive(uint32_t pid) override {
    hook("process_alive");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "process_alive", .pid = pid});
    if (pid == 0) return true;
    auto it = alive.find(pid);
    return it != alive.end() && it->second;
  }
  bool wsl_pid_alive(uint32_t pid) override {
    hook("wsl_pid_alive");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "wsl_pid_alive", .pid = pid});
    auto it = wsl_alive.find(pid);
    return it != wsl_alive.end() && it->second;
  }
  std::vector<uint32_t> pid_chain(uint32_t pid) override {
    hook("pid_chain");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "pid_chain", .pid = pid});
    auto it = chains.find(pid);
    return it != chains.end() ? it->second : std::vector<uint32_t>{pid};
  }
  std::vector<std::string> title_hints(const std::optional<std::string>& cwd, std::string_view source) override {
    hook("title_hints");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "title_hints", .cwd = cwd, .source = std::string(source)});
    return hints;
  }
  state::ForegroundMatch foreground_matches_session(const std::vector<uint32_t>& pids,
                                                    const std::vector<std::string>& h) override {
    hook("foreground_matches_session");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "foreground_matches_session", .pids = pids, .hints = h});
    return foreground;
  }
  std::optional<state::TerminalAppMatch> resolve_terminal_app(uint32_t pid) override {
    hook("resolve_terminal_app");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "resolve_terminal_app", .pid = pid});
    auto it = terminals.find(pid);
    if (it == terminals.end()) return std::nullopt;
    return it->second;
  }
  std::string terminal_resolve_diagnostic(uint32_t pid) override {
    hook("terminal_resolve_diagnostic");
    std::lock_guard lk(mu_);
    calls_.push_back({.method = "terminal_resolve_diagnostic", .pid = pid});
    return diagnostic;
  }

 private:
  void hook(const std::string& method) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard lk(mu_);
      f = on_call;
    }
    if (f) f(method);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace nimbet::test
