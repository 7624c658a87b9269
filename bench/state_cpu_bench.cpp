// CPU time per hook event: a real `nimbet --headless` takes realistic POST /state events at a
// fixed rate (1,000 events/s for 5 s, one connection per event with "Connection: close", as
// the hook program posts them), and its user+system time from /proc/<pid>/stat before and
// after gives the CPU per event. Beside it, in the same run, a plain single-threaded HTTP
// server (Beast, synchronous, in a child process) answering 200 to the same requests gives
// the floor. Also wrk with "Connection: close" (32 connections, 5 s) against both, and the
// latency percentiles of one event at the fixed rate. A GET that no route serves, at the same
// rate, gives the share of the HTTP layer alone: the same connections, no per-event work.
//
//   cmake --build build --target nimbet_bench nimbet && build/bin/nimbet_bench --benchmark_filter=StateCpu
// NIMBET_BENCH_RATE and NIMBET_BENCH_SECONDS override the rate and the duration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "intake_load.h"

namespace {

using namespace nimbet::bench;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The floor: one thread, blocking Beast, every request answered 200 "{}" and closed.
class PlainServer {
 public:
  PlainServer() {
    int ports[2];
    if (::pipe(ports) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      serve(ports[1]);
      ::_exit(0);
    }
    ::close(ports[1]);
    uint16_t port = 0;
    if (::read(ports[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(ports[0]);
  }
  ~PlainServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  static void serve(int report_fd) {
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    if (::write(report_fd, &port, sizeof port) != sizeof port) return;
    ::close(report_fd);
    for (;;) {
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      for (;;) {
        bhttp::request<bhttp::string_body> req;
        bhttp::read(socket, buffer, req, ec);
        if (ec) break;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.body() = "{}";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        bhttp::write(socket, res, ec);
        if (ec || !req.keep_alive()) break;
      }
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

struct PacedRun {
  double cpu_per_event_us = 0;
  double p50_ms = 0, p99_ms = 0;
  uint64_t failed = 0;
};

// `rate` events per second for `seconds`, one connection each, from a pool of client threads;
// the server's CPU before and after.
PacedRun paced(pid_t server, int port, const std::vector<Session>& sessions, int rate, int seconds,
                const std::string& fixed_request = {}, std::string_view expect = "HTTP/1.1 200") {
  const uint64_t total = static_cast<uint64_t>(rate) * static_cast<uint64_t>(seconds);
  std::vector<std::string> requests;
  for (uint64_t i = 0; i < total; ++i) {
    requests.push_back(fixed_request.empty() ? event_body(sessions, i) : fixed_request);
  }
  std::vector<double> latency(total, 0);
  std::atomic<uint64_t> next{0}, failed{0};
  const double cpu_before = cpu_seconds(server);
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (uint64_t i = next++; i < total; i = next++) {
        std::this_thread::sleep_until(start + step * i);
        const auto t0 = Clock::now();
        auto reply = nimbet::bench::exchange(requests[i], port);
        latency[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!reply || !reply->starts_with(expect)) failed++;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double cpu_after = cpu_seconds(server);
  std::sort(latency.begin(), latency.end());
  PacedRun r;
  r.cpu_per_event_us = (cpu_after - cpu_before) * 1e6 / static_cast<double>(total);
  r.p50_ms = latency[total / 2];
  r.p99_ms = latency[std::min<uint64_t>(total - 1, total * 99 / 100)];
  r.failed = failed;
  return r;
}

// wrk's requests per second against POST /state with "Connection: close"; 0 when wrk is missing.
double wrk_rps(int port, const std::string& request, const fs::path& root) {
  const auto head_end = request.find("\r\n\r\n");
  const std::string body = request.substr(head_end + 4);
  const fs::path script = root / "post.lua";
  {
    std::ofstream out(script);
    out << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.headers[\"Connection\"] = \"close\"\nwrk.body = " << nlohmann::json(body).dump() << "\n";
  }
  const std::string cmd = fmt::format("wrk -t4 -c32 -d5s -s {} http://127.0.0.1:{}/state 2>/dev/null", script.string(), port);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  const auto at = out.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

void BM_StateCpuPerEvent(benchmark::State& state) {
  const int rate = std::getenv("NIMBET_BENCH_RATE") ? std::atoi(std::getenv("NIMBET_BENCH_RATE")) : 1000;
  const int seconds = std::getenv("NIMBET_BENCH_SECONDS") ? std::atoi(std::getenv("NIMBET_BENCH_SECONDS")) : 5;
  char tmpl[] = "/tmp/nimbet-cpu-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::vector<Session> sessions = make_sessions(root);
  for (auto _ : state) {
    PlainServer plain;
    RunningNimbet nimbet(root);
    if (!nimbet.up() || plain.port() == 0) {
      state.SkipWithError("a server did not start");
      break;
    }
    // Warm both up (caches, first allocations) before measuring.
    paced(plain.pid(), plain.port(), sessions, rate, 1);
    paced(nimbet.pid(), kPort, sessions, rate, 1);
    const PacedRun p = paced(plain.pid(), plain.port(), sessions, rate, seconds);
    const PacedRun n = paced(nimbet.pid(), kPort, sessions, rate, seconds);
    // The server's own share: the same connections to a path no route serves (answered 404), so
    // nothing but the HTTP layer runs.
    const std::string floor =
        fmt::format("GET /none HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", kPort);
    const PacedRun g = paced(nimbet.pid(), kPort, sessions, rate, seconds, floor, "HTTP/1.1 404");
    const std::string sample = event_body(sessions, 1);
    const double wrk_plain = wrk_rps(plain.port(), sample, root);
    const double wrk_nimbet = wrk_rps(kPort, sample, root);
    state.SetIterationTime(1);
    state.counters["nimbet_cpu_us_per_event"] = n.cpu_per_event_us;
    state.counters["plain_cpu_us_per_event"] = p.cpu_per_event_us;
    state.counters["nimbet_http_only_cpu_us"] = g.cpu_per_event_us;
    state.counters["cpu_ratio"] = p.cpu_per_event_us > 0 ? n.cpu_per_event_us / p.cpu_per_event_us : 0;
    state.counters["nimbet_p50_ms"] = n.p50_ms;
    state.counters["nimbet_p99_ms"] = n.p99_ms;
    state.counters["plain_p99_ms"] = p.p99_ms;
    state.counters["failed"] = static_cast<double>(n.failed + p.failed);
    state.counters["wrk_nimbet_rps"] = wrk_nimbet;
    state.counters["wrk_plain_rps"] = wrk_plain;
    state.counters["wrk_ratio"] = wrk_plain > 0 ? wrk_nimbet / wrk_plain : 0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_StateCpuPerEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
