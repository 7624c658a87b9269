// A pets folder, a real account manager and the fake account service, for the flows of the
// pet library that talk to the service.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account.h"
#include "app/app_handle.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "fakes/scripted_http_server.h"
#include "fakes/temp_dir.h"
#include "pets/pet_fixture.h"
#include "pets/zededu_active.h"
#include "pets/zededu_manager.h"
#include "program/pet_commands.h"

namespace nimbet::test {

// Out has no user id in the account file. NoToken has the user id but no access token in memory,
// and WithToken has both.
enum class SignIn { Out, WithToken, NoToken };

// Members are built in the order written and depend on it: url needs the running service, app
// needs events, clock and dir, and pets needs dir. Moving one above what it uses would read an
// unbuilt object.
struct ServiceWorld {
  static constexpr int64_t kNowMs = 1'700'000'000'000;

  TempDir dir;
  FakeAccountService service;
  ScopedServiceUrl url{service.base_url()};
  ManualClock clock{kNowMs};
  RecordingEventSink events;
  app::AppHandle app{events, clock, dir.path(), dir.path()};
  std::shared_ptr<account::AccountManager> account;
  std::shared_ptr<pets::ZededuManager> mgr;
  fs::path pets = dir.path() / "pets";

  // `setup` makes pet folders before the manager's first scan.
  explicit ServiceWorld(SignIn sign_in = SignIn::WithToken, pets::ManagerOptions options = {},
                        const std::function<void(const fs::path& pets)>& setup = {}) {
    using namespace std::chrono_literals;
    account::Persisted p;
    if (sign_in != SignIn::Out) p.user_id = "u1";
    // Saved before the account manager is made, so that the manager finds the user in its folder.
    // EXPECT is used because the fatal ASSERT macros return and cannot stand in a constructor.
    EXPECT_TRUE(account::save_account_file(dir.path(), p));
    account = std::make_shared<account::AccountManager>(dir.path(), clock, net::ClientOptions{.connect_timeout = 1s});
    if (sign_in == SignIn::WithToken) {
      // The second value is one hour after the manual clock's time, 3,600,000 ms.
      account->write([](account::AccountState& s) { s.access = account::AccessToken{"T", kNowMs + 3'600'000}; });
    }
    fs::create_directories(pets);
    if (setup) setup(pets);
    mgr = pets::new_zededu_manager(dir.path(), std::move(options));
    // The slot is shared by all worlds. When a test holds two, the later one takes it over, and
    // destroying either of them empties it.
    app::reset_app_handle_slot_for_tests();
    app::fill_app_handle_slot(&app);
  }
  ~ServiceWorld() { app::reset_app_handle_slot_for_tests(); }

  // Gives the token T whatever the sign-in state, so flows called with it do not go through the
  // account manager. Use pet_account() where the sign-in matters.
  pets::PetService svc() const { return {service.base_url(), "T"}; }
  pets::PetAccount pet_account() const { return program::pet_account(account); }
  std::optional<std::string> user() const { return account::account_user_id(*account); }
  std::string active() const { return pets::load_active_pet_id(pets, user()); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    // The payload has to be a JSON string; another type makes get throw.
    for (const auto& e : events.named(event)) out.push_back(e.json().get<std::string>());
    return out;
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> out;
    for (const auto& p : mgr->pet_list()) out.push_back(p.meta.id);
    return out;
  }
};

// A `/pets/sync` answer.
inline Answer synced(int64_t user_pet_id, bool need_upload = false, int64_t config = 5) {
  // By default no upload is asked for, so an upload flow ends after this one answer.
  return Answer::json(200, nlohmann::json{{"need_upload", need_upload},
                                          {"user_pet_id", user_pet_id},
                                          {"pet_config_id", config}}
                               .dump());
}

// One entry of `/pets/list`; `extra` adds or replaces keys.
inline nlohmann::json remote_entry(int64_t user_pet_id, const std::string& pet_id, const std::string& fingerprint,
                                   const nlohmann::json& extra = nlohmann::json::object()) {
  // The config id is 100 above the user pet id, for example 107 for 7, so a mix-up of the two
  // shows in a comparison.
  nlohmann::json e{{"user_pet_id", user_pet_id}, {"pet_config_id", 100 + user_pet_id}, {"fingerprint", fingerprint},
                   {"pet_id", pet_id},           {"builtin", false}};
  e.update(extra);
  return e;
}

inline Answer pet_page(const std::vector<nlohmann::json>& entries, bool has_more = false,
                       std::optional<int64_t> active = std::nullopt) {
  // total counts this page alone, not the whole list. The active pet's key is left out when there
  // is none, rather than sent as null.
  nlohmann::json j{{"pets", entries}, {"has_more", has_more}, {"total", entries.size()}};
  if (active) j["active_user_pet_id"] = *active;
  return Answer::json(200, j.dump());
}

}  // namespace nimbet::test
