// Waiting permission requests: the application's routes served in process on an ephemeral
// loopback port, Claude's tool configuration at 600 s so the sweep stays out, the phone
// unreachable. Clients send the hook program's exact request bytes from one thread of their
// own (Asio, one connection per request, "Connection: close") and read each answer to the
// server's close.
//
// - PermissionWait/ApproveAll: 1,000 waiting requests, 50 queued leaders (the queue holds
//   at most 50) with 19 followers each, decided by one approval_approve_all.
// - PermissionWait/ResolveOne: 1,000 waiting requests of one key (1 leader, 999 followers),
//   decided by one approval_resolve.
//   Both report the process's thread count (Threads: in /proc/self/status) before the
//   requests and while they wait, VmRSS per waiting request, and the latency from the call
//   to the last byte of each answer (median, 99th percentile, maximum over the 1,000).
// - PermissionWait/HookExit: the real nimbet-hook (next to this program, or NIMBET_HOOK)
//   waiting on a queued request, 50 runs: from an approval_resolve to the hook's exit
//   (includes its 10 ms poll).
//
//   cmake --build build --target nimbet_bench && build/bin/nimbet_bench --benchmark_filter=PermissionWait
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "account/account.h"
#include "app/app_handle.h"
#include "account/account.h"
#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/timer.h"
#include "program/http_routes.h"
#include "permission/approval_commands_ui.h"
#include "permission/approval_queue.h"
#include "platform/window_system.h"
#include "state/state_engine.h"
#include "tmux/session_probe.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_config.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using nimbet::SystemClock;

// Clients sizes its result slots by this number, and it has to be a multiple of the leader count:
// 50 leaders give 20 requests per key, 1 leader gives 1,000.
constexpr int kRequests = 1000;

// Discards the application's events, so no listener's work enters the measurement.
class NullSink final : public nimbet::EventSink {
 public:
  void emit_text(std::string_view, std::string) override {}
  void emit_text_to(std::string_view, std::string_view, std::string) override {}
};

// Counts the log lines that say a request reached its wait: a leader after its phone step,
// a follower once it follows.
class WaitCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Atomic because the logging threads raise them under the sink's mutex, while the benchmark
  // thread polls them without it.
  std::atomic<int> leaders{0}, followers{0};

 protected:
  // The match depends on the exact start of two log messages. If their wording changes, or the
  // logger's level drops them, the counts stand still and the waits below run into their time
  // limits.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("send approval")) ++leaders;
    if (text.starts_with("[DEDUP] permission: follower waiting on key=")) ++followers;
  }
  void flush_() override {}
};

// Reads one number about this process: a count for Threads, kB for VmRSS, -1 if the line is
// missing. The colon in the key keeps a name from matching a longer one that starts the same way.
long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Requests with the same session and id are meant to fall under one key, since all the other
// fields are constant. The first one leads and its repeats follow.
std::string hook_request(int port, const std::string& session, const std::string& id) {
  nlohmann::json body = {{"cwd", "/tmp/w"},       {"hook_version", "0.9.0"}, {"pid", 0},
                         {"session_id", session}, {"source", "claude"},       {"tool_input", {{"command", "rm -rf build"}}},
                         {"tool_name", "Bash"},   {"tool_use_id", id},       {"transcript_path", nullptr}};
  const std::string b = nimbet::json::compact(body);
  return "POST /permission HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
         "\r\nConnection: close\r\n\r\n" + b;
}

// The application around the routes: engine, queue, phone link, tool configurations.
struct App {
  fs::path root;
  // Members are destroyed in reverse order, so what others refer to comes first: the sink before
  // the AppHandle, the io_context before its guard and timer.
  NullSink events;
  std::unique_ptr<nimbet::app::AppHandle> app;
  asio::io_context background;
  // Without the guard, run() would return as soon as the context had nothing to do, and later
  // background work would find no thread.
  asio::executor_work_guard<asio::io_context::executor_type> work{background.get_executor()};
  std::unique_ptr<nimbet::Timer> timer = nimbet::make_asio_timer(background);
  std::thread runner;
  std::shared_ptr<nimbet::state::StateEngine> engine;
  std::shared_ptr<nimbet::permission::SharedApprovalQueue> queue;
  std::shared_ptr<nimbet::ble::BleManager> ble;
  nimbet::program::RunningServer server;

  App() {
    char tmpl[] = "/tmp/nimbet-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    app = std::make_unique<nimbet::app::AppHandle>(events, SystemClock::instance(), root / "data", root / "home");
    runner = std::thread([this] { background.run(); });
    engine = std::make_shared<nimbet::state::StateEngine>(
        SystemClock::instance(), nimbet::tmux::make_linux_session_probe(SystemClock::instance(), nimbet::platform::no_display_window_system("benchmark")));
    queue = std::make_shared<nimbet::permission::SharedApprovalQueue>(SystemClock::instance());
    // No phone: the link stays Disconnected, so no Bluetooth call is made.
    ble = std::make_shared<nimbet::ble::BleManager>(
        nullptr, nullptr, std::make_shared<nimbet::ble::PairingStore>(root / "data", "bench", std::nullopt),
        nimbet::account::new_account_manager(root / "data", SystemClock::instance()), nullptr,
        nimbet::ble::LinkEnvironment{SystemClock::instance(), *timer, nullptr});
    nimbet::tools::AllToolConfigs configs;
    configs.tools = nimbet::tools::default_tool_display();
    // The other tools keep their default display settings; only claude, the source hook_request
    // sends, gets the long timeout.
    configs.tools["claude"].timeout_seconds = 600;
    auto tool_configs = std::make_shared<nimbet::tools::ToolConfigStore>(root / "data" / "tool_configs.json", configs);
    // These are registered before the server starts, so a route that looks them up through the
    // AppHandle finds them from the first request on.
    app->manage(ble);
    app->manage(engine);
    app->manage(queue);
    // Port 0 lets the system choose a free port, so callers have to ask port() for the real one.
    // The app and the timer go in by reference and must outlive the server.
    server = nimbet::program::start_http_server({.app = *app,
                                              .engine = engine,
                                              .approvals = queue,
                                              .ble = ble,
                                              .tmux = nimbet::tmux::new_tmux_bridge(root / "sessions"),
                                              .tool_configs = tool_configs,
                                              .background = background.get_executor(),
                                              .timer = *timer},
                                             {.host = "127.0.0.1", .port = 0});
    server.server->wait_serving(std::chrono::seconds(30));
  }
  // The server goes first, while the background thread still serves its executor. Then the context
  // is stopped and the thread joined, since destroying a joinable std::thread ends the program.
  // The files go last, with an error code so that nothing is thrown from the destructor.
  ~App() {
    server.server.reset();
    work.reset();
    background.stop();
    runner.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  int port() const { return server.server->port(); }

  // Drives the awaitable on a context of its own in the calling thread and blocks until it has
  // finished. run() returns once no work is left, so the handler has filled `out` by then.
  template <class T>
  T run(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    io.run();
    return std::move(*out);
  }
};

// Clients on one thread: each connection sends its request and reads to the server's close.
struct Clients {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Starts running at once, so it has to be declared after io and the guard it depends on. The
  // members below are touched by this thread only after start() has been called.
  std::thread thread{[this] { io.run(); }};
  // One slot per request, allocated in full beforehand. Each coroutine writes only its own index
  // and the vector never grows, so no lock is needed.
  std::vector<Steady::time_point> done = std::vector<Steady::time_point>(kRequests);
  std::vector<std::string> bodies = std::vector<std::string>(kRequests);
  // Raised after a request's slots are written, so a reader who sees kRequests here can read all
  // of them.
  std::atomic<int> finished{0};

  // When a run is given up early, stop() abandons the connections still waiting; without it the
  // join would wait for their answers.
  ~Clients() {
    work.reset();
    io.stop();
    thread.join();
  }

  // The request is taken by value, so it lives in the coroutine frame until the write is done; a
  // reference to the caller's temporary would dangle at the first suspension. as_tuple returns
  // errors as values instead of throwing them.
  static asio::awaitable<void> one(Clients& c, int port, int index, std::string request) {
    asio::ip::tcp::socket socket(c.io);
    auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                               asio::as_tuple(asio::use_awaitable));
    // A failed connection still counts as finished, but its body stays empty and so does not add
    // to the allowed count.
    if (!cec) {
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      std::string reply;
      std::string buf(1024, '\0');
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // The bytes are kept before the error is looked at. End of file arrives as an error too
        // and is the normal end of a reply.
        reply.append(buf.data(), n);
        if (ec) break;
      }
      c.bodies[index] = std::move(reply);
    }
    // The stamp is taken here, on the client thread, so the polling interval of wait_until does
    // not enter the latency.
    c.done[index] = Steady::now();
    ++c.finished;
  }
  void start(int port, int index, std::string request) {
    asio::co_spawn(io, one(*this, port, index, std::move(request)), asio::detached);
  }
};

// Adds the counter inside the logger's first sink, which has to be a dist_sink_mt. That sink locks
// its own list, so this can be done while server threads are logging; the logger's sink vector has
// no such lock.
std::shared_ptr<WaitCounter> attach_counter() {
  auto counter = std::make_shared<WaitCounter>();
  auto logger = nimbet::log::get("app_lib::http_permission");
  auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger->sinks().front());
  dist->add_sink(counter);
  return counter;
}
// Needs the same pointer that attach_counter returned, since the sink is found by identity.
void detach_counter(const std::shared_ptr<WaitCounter>& counter) {
  auto logger = nimbet::log::get("app_lib::http_permission");
  auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger->sinks().front());
  dist->remove_sink(counter);
}

// Client and server share this process, so each connection costs two descriptors. A thousand
// requests need more than 2,000, above the common soft limit of 1,024; the soft limit may be
// raised up to the hard one without privileges.
void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Checks the condition before the clock, so one that already holds succeeds whatever the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 1,000 waiting requests in `leaders` keys, decided by `decide`.
void wait_and_decide(benchmark::State& state, int leaders, bool approve_all) {
  raise_fd_limit();
  for (auto _ : state) {
    App app;
    auto counter = attach_counter();
    Clients clients;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every thread started
    // The baseline is taken with the server, the counter and the client thread already running, so
    // the later difference comes from the requests.
    const long threads_before = status_field("Threads");
    const long rss_before = status_field("VmRSS");

    // Key k owns the slots from k * per_key on. With 50 leaders, key 3 has its leader in slot 60
    // and its followers in 61 to 79.
    const int per_key = kRequests / leaders;
    // Leaders first, then their followers, so that the first request of each key leads.
    for (int k = 0; k < leaders; ++k)
      clients.start(app.port(), k * per_key, hook_request(app.port(), "S" + std::to_string(k), "t" + std::to_string(k)));
    // Sending the leaders first is not enough, as connections may be handled in another order; the
    // followers go out only once each leader is known to wait.
    if (!wait_until([&] { return counter->leaders.load() == leaders; }, std::chrono::seconds(60))) {
      state.SkipWithError("leaders did not reach their wait");
      break;
    }
    for (int k = 0; k < leaders; ++k)
      for (int f = 1; f < per_key; ++f)
        clients.start(app.port(), k * per_key + f,
                      hook_request(app.port(), "S" + std::to_string(k), "t" + std::to_string(k)));
    // That is 950 followers for 50 leaders and 999 for one.
    if (!wait_until([&] { return counter->followers.load() == kRequests - leaders; }, std::chrono::seconds(60))) {
      state.SkipWithError("followers did not reach their wait");
      break;
    }
    // Read before anything is decided, while all the requests are still held open.
    const long threads_waiting = status_field("Threads");
    const long rss_waiting = status_field("VmRSS");

    const auto t0 = Steady::now();
    std::size_t decided = 0;
    if (approve_all) {
      decided = app.run(nimbet::permission::approval_approve_all(*app.app, *app.queue, *app.ble, *app.engine)).size();
    } else {
      // The string "t0" is the tool_use_id of the first leader, not the time point above. Its
      // followers were sent with the same id, so this one decision has to answer them too.
      decided = app.run(nimbet::permission::approval_resolve(*app.app, *app.queue, *app.ble, *app.engine, "t0", "allow"));
    }
    if (!wait_until([&] { return clients.finished.load() == kRequests; }, std::chrono::seconds(60))) {
      state.SkipWithError("not every request was answered");
      break;
    }
    std::vector<double> latency;
    int allowed = 0;
    for (int i = 0; i < kRequests; ++i) {
      latency.push_back(ms(clients.done[i] - t0));
      // Counts the answers that really say allow, so a reply with another decision or an empty one
      // shows up in the counters.
      allowed += clients.bodies[i].find(R"("behavior":"allow")") != std::string::npos;
    }
    std::sort(latency.begin(), latency.end());
    detach_counter(counter);

    // The iteration's time is that of the slowest answer, converted from milliseconds to the
    // seconds the library expects.
    state.SetIterationTime(latency.back() / 1000.0);
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_waiting"] = static_cast<double>(threads_waiting);
    // Covers both ends of each connection, as the clients' memory belongs to the same process.
    state.counters["rss_kb_per_request"] = static_cast<double>(rss_waiting - rss_before) / kRequests;
    state.counters["p50_ms"] = latency[latency.size() / 2];
    // With 1,000 sorted values this is index 990, so nine values lie above it.
    state.counters["p99_ms"] = latency[latency.size() * 99 / 100];
    state.counters["max_ms"] = latency.back();
    state.counters["allowed"] = allowed;
    state.counters["decided_by_call"] = static_cast<double>(decided);
  }
}

void BM_PermissionWaitApproveAll(benchmark::State& state) { wait_and_decide(state, 50, true); }
void BM_PermissionWaitResolveOne(benchmark::State& state) { wait_and_decide(state, 1, false); }

// The environment variable takes precedence over the hook beside this program.
fs::path hook_binary() {
  if (const char* b = std::getenv("NIMBET_HOOK")) return b;
  return fs::read_symlink("/proc/self/exe").parent_path() / "nimbet-hook";
}

// Starts the hook with `input` on its standard input; its output goes to /dev/null.
pid_t spawn_hook(const fs::path& bin, int port, const fs::path& home, const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made as descriptor 0 loses the close-on-exec flag, while both pipe ends keep it and
  // vanish at exec. If the child kept the write end, it would never see the end of its own input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The three strings are named variables because envp only points into them, and they must live
  // until posix_spawn returns. They form the child's whole environment.
  const std::string server = "NIMBET_SERVER=http://127.0.0.1:" + std::to_string(port);
  const std::string home_env = "HOME=" + home.string();
  const std::string log_env = "NIMBET_HOOK_LOG=" + (home / "hook.log").string();
  char* envp[] = {const_cast<char*>(server.c_str()), const_cast<char*>(home_env.c_str()),
                  const_cast<char*>(log_env.c_str()), nullptr};
  std::string b = bin.string();
  char* argv[] = {b.data(), const_cast<char*>("--source"), const_cast<char*>("claude"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, b.c_str(), &actions, nullptr, argv, envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // The write end is closed by now, so the hook sees the end of its input. The caller has to reap
  // the pid.
  return pid;
}

void BM_PermissionWaitHookExit(benchmark::State& state) {
  constexpr int kRuns = 50;
  const fs::path bin = hook_binary();
  for (auto _ : state) {
    App app;
    auto counter = attach_counter();
    std::vector<double> latency;
    for (int run = 0; run < kRuns; ++run) {
      // A new id for each run makes each hook a leader of its own key instead of a follower of an
      // earlier one.
      const std::string id = "h" + std::to_string(run);
      const std::string input = nlohmann::json{{"hook_event_name", "PermissionRequest"},
                                               {"session_id", "H"},
                                               {"tool_name", "Bash"},
                                               {"tool_input", {{"command", "rm -rf build"}}},
                                               {"tool_use_id", id},
                                               {"cwd", "/tmp/w"}}
                                    .dump();
      // Read before the hook starts; read afterwards, the count might already include this hook
      // and the wait would miss it.
      const int before = counter->leaders.load();
      const pid_t pid = spawn_hook(bin, app.port(), app.root, input);
      if (pid < 0 || !wait_until([&] { return counter->leaders.load() > before; }, std::chrono::seconds(30))) {
        state.SkipWithError("the hook program did not reach its wait");
        return;
      }
      const auto t0 = Steady::now();
      app.run(nimbet::permission::approval_resolve(*app.app, *app.queue, *app.ble, *app.engine, id, "allow"));
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The span covers the resolve call, the hook's reading of the answer and its exit, up to the
      // moment waitpid returns.
      latency.push_back(ms(Steady::now() - t0));
    }
    detach_counter(counter);
    std::sort(latency.begin(), latency.end());
    // Here the median stands for the iteration, unlike wait_and_decide, which reports its maximum.
    state.SetIterationTime(latency[latency.size() / 2] / 1000.0);
    state.counters["runs"] = kRuns;
    state.counters["min_ms"] = latency.front();
    state.counters["p50_ms"] = latency[latency.size() / 2];
    // With 50 runs this is index 45, so four values lie above it.
    state.counters["p90_ms"] = latency[latency.size() * 9 / 10];
    state.counters["max_ms"] = latency.back();
  }
}

}  // namespace

// One iteration already builds a whole server and takes all its samples, so it is fixed at one
// instead of being repeated by the library. UseManualTime makes the reported time the one given to
// SetIterationTime, leaving out the set-up and the waiting. The same holds for the two below.
BENCHMARK(BM_PermissionWaitApproveAll)->Name("PermissionWait/ApproveAll")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PermissionWaitResolveOne)->Name("PermissionWait/ResolveOne")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PermissionWaitHookExit)->Name("PermissionWait/HookExit")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
