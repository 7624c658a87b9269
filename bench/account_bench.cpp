// The account's hot paths: every bearer request of the phone messaging, the relay and the pet
// library asks valid_access_token, which within its margin costs one read lock and a copy;
// the QR binding polls the bind code, whose reply carries the account's whole roster.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/account.h"
#include "account/account_api.h"
#include "core/clock.h"

namespace fs = std::filesystem;
using namespace nimbet;

static void BM_ValidAccessTokenWithinMargin(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "nimbet-bench-account-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  ManualClock clock;
  auto account = account::new_account_manager(tmpl, clock);
  account->write([&](account::AccountState& s) {
    s.access = account::AccessToken{std::string(900, 't'), clock.wall_ms() + 3'600'000};
  });
  boost::asio::io_context io;
  benchmark::IterationCount handed_out = 0;
  // The loop runs inside one coroutine, so each iteration is one awaited call.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto token = co_await account::valid_access_token(*account);
          handed_out += token ? 1 : 0;
        }
      },
      boost::asio::detached);
  io.run();
  if (handed_out != state.iterations()) state.SkipWithError("no token");
  fs::remove_all(tmpl);
}
BENCHMARK(BM_ValidAccessTokenWithinMargin);

static void BM_ParsePollRespFiftyDevices(benchmark::State& state) {
  std::string body = R"({"status":"consumed","user_id":1234567,"access_token":")" + std::string(900, 'a') +
                     R"(","refresh_token":")" + std::string(64, 'r') + R"(","device_uuid":"0b6f3c1e-4d2a-4f7e-9a51-2c8d7e6f5a40","roster":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) body += ",";
    body += R"({"device_uuid":"device-)" + std::to_string(i) + R"(-4d2a-4f7e-9a51-2c8d7e6f5a40","platform":")" +
            (i % 2 ? "ios" : "pc") + R"(","public_key":")" + std::string(64, 'f') + R"(","registered_at":1700000000})";
  }
  body += "]}";
  for (auto _ : state) {
    auto r = account::parse_poll_resp(body);
    if (!r || r->roster->size() != 50) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParsePollRespFiftyDevices);
