// What the pet library tab pays at every opening: zededu_list with a token on an up-to-date
// library of 20 pets, the sync's list request answered by the in-process fake service.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "pets/zededu_commands.h"
#include "pets/zededu_manager.h"

namespace fs = std::filesystem;
using nimbet::test::Answer;

namespace {

// One loop writes each pet's folder and its entry in the service's list from the same id, number
// and fingerprint. That agreement is what makes the library up to date, so the two sides have to
// change together.
void BM_ZededuListUpToDate20(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "nimbet-bench-sync-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path pets = fs::path(tmpl) / "pets";
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 1; i <= 20; ++i) {
    // 63 letters and one more from 'a' to 'f' give 64 hex digits: pet1 ends in b, pet6 in a, and
    // pet7 repeats pet1's.
    const std::string id = "pet" + std::to_string(i), fp = std::string(63, 'a') + char('a' + i % 6);
    fs::create_directories(pets / id);
    std::ofstream(pets / id / "pet.json") << nlohmann::json{{"id", id}, {"displayName", id}}.dump();
    std::ofstream(pets / id / "spritesheet.webp") << "sheet";
    std::ofstream(pets / id / "sync.json")
        << nlohmann::json{{"fingerprint", fp}, {"user_pet_id", i}, {"pet_config_id", i}, {"owner_account_id", "u1"}}.dump();
    entries.push_back({{"user_pet_id", i}, {"pet_config_id", i}, {"fingerprint", fp}, {"pet_id", id}, {"builtin", false}});
  }
  nimbet::test::FakeAccountService service;
  Answer list = Answer::json(200, nlohmann::json{{"pets", entries}, {"has_more", false}}.dump());
  // Each pass asks for the list again, so the one scripted answer has to serve them all.
  list.repeat = true;
  service.script("GET", "/pets/list", list);
  auto mgr = nimbet::pets::new_zededu_manager(fs::path(tmpl));
  // The user id equals owner_account_id in the sync files. base_url refers to the service, which
  // therefore has to outlive the account.
  nimbet::pets::PetAccount account{
      .user_id = [] { return std::optional<std::string>("u1"); },
      .access_token = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return "T"; },
      .base_url = [&] { return service.base_url(); },
  };
  for (auto _ : state) {
    auto reply = nimbet::test::run_awaitable(nimbet::pets::zededu_list(*mgr, account));
    // A failed or nearly empty reply would look like a fast run, so it ends the benchmark with an
    // error.
    if (!reply || reply->size() < 100) state.SkipWithError("no list");
  }
  fs::remove_all(tmpl);
}
BENCHMARK(BM_ZededuListUpToDate20)->Unit(benchmark::kMillisecond);

}  // namespace
