// zededu_uninstall against the fake account service, with a real account manager.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "account/account.h"
#include "app/app_handle.h"
#include "core/event_sink.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "fakes/scripted_http_server.h"
#include "fakes/temp_dir.h"
#include "pets/pet_fixture.h"
#include "pets/zededu_active.h"
#include "pets/zededu_builtin.h"
#include "pets/zededu_commands.h"
#include "program/pet_commands.h"

namespace nimbet::pets {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::builtin_with;
using test::make_pet;
using test::slurp;
using test::sync_with;

// Drives a pet removal from the call to its reply, using real folders in a temporary directory and
// a scripted HTTP service. World lays out the account file and pet folders first, then builds the
// manager on top of them and fills the global app handle slot. A test scripts the service's answer
// before it runs a removal, because the removal sends its request while it runs. The checks then
// compare the reply with what is left behind: folders, the active pet file, emitted events, pushed
// ids and received requests.
constexpr int64_t kNowMs = 1'700'000'000'000;
// Stands in front of the service's or client's own text when the delete on the service fails, so
// the tests can tell the two parts apart.
const std::string kDeleteFailed = "同步删除宠物失败: ";

// Out leaves the account without a user id, NoToken gives it user u1 but no access token, and
// WithToken gives it both. The middle state separates seeing a synced pet from being able to call
// the service.
enum class SignIn { Out, WithToken, NoToken };

// Built-in "blob" (fingerprint BF) and "sprout", "cat" synced under u1 as user pet 17, "dog"
// synced under u2.
struct World {
  // Member order matters: later members take paths and references from earlier ones, and
  // destruction runs in reverse, so the directory outlives everything that works in it.
  test::TempDir dir;
  test::FakeAccountService service;
  test::ScopedServiceUrl url{service.base_url()};
  ManualClock clock{kNowMs};
  RecordingEventSink events;
  app::AppHandle app{events, clock, dir.path(), dir.path()};
  std::shared_ptr<account::AccountManager> account;
  std::shared_ptr<ZededuManager> mgr;
  fs::path pets = dir.path() / "pets";
  std::vector<std::string> pushed;
  // Records "token:id", for example "T:blob", then reports failure, so a test expecting "null"
  // also shows that a refused push does not spoil the reply. It captures this, so a World has to
  // stay where it was built.
  PushActivePet push = [this](ZededuManager&, const PetService& service, std::string id) -> boost::asio::awaitable<Status> {
    pushed.push_back(service.token + ":" + id);
    co_return fail("push refused");  // its result is ignored
  };

  // The user id reaches the account manager only through the saved file, so the file is written
  // before the manager is constructed.
  explicit World(SignIn sign_in = SignIn::WithToken, ManagerOptions options = {}) {
    account::Persisted p;
    if (sign_in != SignIn::Out) p.user_id = "u1";
    EXPECT_TRUE(account::save_account_file(dir.path(), p));
    account = std::make_shared<account::AccountManager>(dir.path(), clock, net::ClientOptions{.connect_timeout = 1s});
    if (sign_in == SignIn::WithToken) {
      // The expiry lies one hour (3,600,000 ms) after the manual clock's time, so the token is
      // still valid during a test.
      account->write([](account::AccountState& s) { s.access = account::AccessToken{"T", kNowMs + 3'600'000}; });
    }
    make_pet(pets, {.folder = "blob", .id = "blob", .builtin_json = builtin_with("BF")});
    make_pet(pets, {.folder = "sprout", .id = "sprout", .builtin_json = builtin_with("SF")});
    make_pet(pets, {.folder = "cat", .id = "cat", .sync_json = sync_with("CF", 17, "u1")});
    make_pet(pets, {.folder = "dog", .id = "dog", .sync_json = sync_with("DF", 18, "u2")});
    mgr = new_zededu_manager(dir.path(), std::move(options));
    app::reset_app_handle_slot_for_tests();
    // The slot receives a pointer to a member of this World, which is why the destructor has to
    // empty it before the member goes away.
    app::fill_app_handle_slot(&app);
  }
  ~World() { app::reset_app_handle_slot_for_tests(); }

  std::optional<std::string> user() const { return account::account_user_id(*account); }
  // A failed assertion here leaves only this helper; the calling test carries on.
  void activate(const std::string& id) { ASSERT_TRUE(save_active_pet(pets, user(), id)); }
  std::string active() const { return load_active_pet_id(pets, user()); }
  // The coroutine is handed references to this World's members, so the World must outlive it.
  // Nothing runs until the result is awaited or spawned.
  boost::asio::awaitable<app::Reply> uninstall(std::string id) {
    return zededu_uninstall(*mgr, program::pet_account(account), events, std::move(id), push);
  }
  app::Reply run(const std::string& id) { return test::run_awaitable(uninstall(id)); }
  // Counts requests of every kind, so zero means that the service was not contacted at all.
  std::size_t deletes() const { return service.requests().size(); }
  std::vector<std::string> changed() const {
    std::vector<std::string> out;
    for (const auto& e : events.named("pet:changed")) out.push_back(e.json().get<std::string>());
    return out;
  }
};

// "dog" is on disk but synced under u2, so for u1 it gets the same refusal as an id that does not
// exist.
TEST(Uninstall, UnseenIdIsRefusedWithoutARequest) {
  World w;
  const auto before = test::stamps_of(w.pets);
  for (const char* id : {"dog", "nothing"}) {
    EXPECT_EQ(w.run(id).error(), "宠物不存在") << id;
  }
  EXPECT_EQ(w.deletes(), 0u);
  EXPECT_EQ(test::stamps_of(w.pets), before);
}

TEST(Uninstall, ServiceRefusalsKeepThePet) {
  // The "last_pet" code and both JSON 404 answers become fixed texts, while another error such as
  // "busy" passes through unchanged. A 404 whose body is not JSON falls back to the status line,
  // so the status alone does not decide the text.
  struct Case {
    Answer answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {Answer::json(400, R"({"error":"last_pet"})"), "至少保留一个宠物"},
      {Answer::json(404, R"({"error":"pet not found"})"), "宠物不存在或已删除"},
      {Answer::json(404, R"({"error":"sql: no rows in result set"})"), "宠物不存在或已删除"},
      {Answer::json(500, R"({"error":"busy","toast":"稍后再试"})"), "busy"},
      {Answer::text(404, "<html>"), "HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    // A fresh World for each case keeps requests, scripts and toasts from leaking into the next
    // one.
    World w;
    w.activate("cat");
    w.service.script("POST", "/pets/17/delete", c.answer);
    EXPECT_EQ(w.run("cat").error(), kDeleteFailed + c.error);
    ASSERT_EQ(w.deletes(), 1u);
    const auto req = w.service.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/pets/17/delete");
    EXPECT_EQ(req.header("Authorization"), "Bearer T");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("Content-Type"), std::nullopt);
    EXPECT_TRUE(fs::exists(w.pets / "cat"));
    EXPECT_TRUE(find_installed_pet(*w.mgr, "cat"));
    EXPECT_EQ(w.active(), "cat");
    EXPECT_TRUE(w.changed().empty());
    const auto toasts = w.events.named("server:toast");
    // Only the "busy" answer carries a toast field, so it alone raises the toast event.
    EXPECT_EQ(toasts.size(), c.error == "busy" ? 1u : 0u);
  }
}

TEST(Uninstall, TransportFailuresCarryTheClientsText) {
  {
    World w;
    // Declared after the World so that it replaces the World's service address and is destroyed
    // first.
    test::ScopedServiceUrl nowhere("http://127.0.0.1:" + std::to_string(test::closed_port()));
    auto r = w.run("cat");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(kDeleteFailed)) << r.error();
    // The client's wording is left open; the test only requires that something follows the prefix.
    EXPECT_GT(r.error().size(), kDeleteFailed.size());
    EXPECT_TRUE(find_installed_pet(*w.mgr, "cat"));
  }
  {
    // The manager's own limit, lowered for the test, ends a held answer.
    ManagerOptions options;
    options.service.request_timeout = 300ms;
    World w(SignIn::WithToken, options);
    w.service.script("POST", "/pets/17/delete", Answer::json(200, "{}").held());
    auto r = w.run("cat");
    // Released only after the run has returned, so the scripted 200 cannot be what ended it.
    w.service.release();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(kDeleteFailed)) << r.error();
    EXPECT_TRUE(fs::exists(w.pets / "cat"));
  }
}

TEST(Uninstall, RemovingThePetThatIsNotActiveChangesNoActiveFile) {
  World w;
  w.activate("blob");
  // Taken after activate, so an equal stamp later shows that the removal did not write the file
  // again.
  const auto active_file = test::stamp(active_pet_file(w.pets, "u1"));
  w.service.script("POST", "/pets/17/delete", Answer::json(200, "{}"));
  EXPECT_EQ(w.run("cat"), "null");
  EXPECT_FALSE(fs::exists(w.pets / "cat"));
  EXPECT_FALSE(find_installed_pet(*w.mgr, "cat"));
  EXPECT_EQ(test::stamp(active_pet_file(w.pets, "u1")), active_file);
  EXPECT_TRUE(w.changed().empty());
  EXPECT_TRUE(w.pushed.empty());
}

TEST(Uninstall, RemovingTheActivePetMakesTheNextSeenOneActive) {
  World w;
  w.activate("cat");
  // An empty 204 counts as success just like a 200 with a JSON body.
  w.service.script("POST", "/pets/17/delete", Answer::json(204, ""));
  EXPECT_EQ(w.run("cat"), "null");
  // Read after the removal, so the test follows the manager's own order instead of fixing an id.
  const std::string next = visible_pets(*w.mgr, "u1").front().meta.id;
  EXPECT_EQ(w.active(), next);
  EXPECT_EQ(w.changed(), std::vector<std::string>{next});
  EXPECT_EQ(w.pushed, std::vector<std::string>{"T:" + next});
  EXPECT_FALSE(fs::exists(w.pets / "active_pet.json"));  // the account's own file only
}

TEST(Uninstall, SignedOutBuiltInPetStaysDeletedAcrossStarts) {
  World w(SignIn::Out);
  // The package shipped for "blob" is the one whose fingerprint its builtin.json holds.
  const fs::path res = w.dir.path() / "res";
  const std::string blob = test::pet_package("blob");
  test::spit(res / "pet_packages" / "blob.zip", blob);
  w.mgr->set_pet_resource_dir(res);
  w.activate("sprout");
  EXPECT_EQ(w.run("blob"), "null");
  EXPECT_EQ(w.deletes(), 0u);
  // The deletion is recorded by the SHA-256 of the shipped package, not by the folder's id.
  EXPECT_EQ(load_deleted_builtins(w.pets), std::vector<std::string>{test::sha256_hex(blob)});
  // The second manager shares only the directory with the first, so the deletion must have been
  // read back from disk even though the same package is offered again.
  auto again = new_zededu_manager(w.dir.path());
  again->set_pet_resource_dir(res);
  EXPECT_FALSE(find_installed_pet(*again, "blob"));
}

TEST(Uninstall, TheOnlyVisiblePetLeavesAnEmptyActiveId) {
  World w(SignIn::Out);
  // Signed out, the synced "cat" and "dog" are not visible, so with "sprout" gone only "blob"
  // remains.
  ASSERT_TRUE(remove_installed_pet(*w.mgr, "sprout"));
  w.activate("blob");
  EXPECT_EQ(w.run("blob"), "null");
  EXPECT_EQ(slurp(w.pets / "active_pet.json"), "{\n  \"id\": \"\"\n}");
  EXPECT_EQ(w.changed(), std::vector<std::string>{""});
}

// User u1 can see "cat", but without a token no delete can be sent, so the removal happens locally
// only.
TEST(Uninstall, WithoutATokenTheSyncedPetGoesWithoutARequest) {
  World w(SignIn::NoToken);
  EXPECT_EQ(w.run("cat"), "null");
  EXPECT_EQ(w.deletes(), 0u);
  EXPECT_FALSE(fs::exists(w.pets / "cat"));
}

TEST(Uninstall, ANewActivePetThatCannotBeSavedIsAnError) {
  // The removal leaves a regular file where the pets folder was, so the save that follows fails.
  fs::path pets, moved;
  ManagerOptions options;
  // Runs in place of the normal folder removal: it deletes the pet, moves the whole pets folder
  // aside and puts a file in its place. It returns the result of the real deletion, so the removal
  // itself still counts as done.
  options.remover = [&](const fs::path& dir) {
    auto ec = remove_folder(dir);
    fs::rename(pets, moved);
    test::spit(pets, "not a folder");
    return ec;
  };
  World w(SignIn::NoToken, options);
  // The remover holds both paths by reference, and they depend on the World's directory, so they
  // must be filled before the first removal.
  pets = w.pets;
  moved = w.dir.path() / "moved";
  w.activate("cat");
  auto st = w.run("cat");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Write active_pet.json failed: ")) << st.error();
  // The error concerns only the save; the pet is already gone from the manager and from disk.
  EXPECT_FALSE(find_installed_pet(*w.mgr, "cat"));
  EXPECT_FALSE(fs::exists(moved / "cat"));
  EXPECT_TRUE(w.changed().empty());
}

TEST(Uninstall, QueueHoldsRemovalsWhileLookupsAnswerAtOnce) {
  World w;
  w.service.script("POST", "/pets/17/delete", Answer::json(200, "{}").held());
  boost::asio::io_context io;
  // Keeps io.run() from returning while no coroutine is ready to run.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<app::Reply> first, second;
  boost::asio::co_spawn(io, w.uninstall("cat"), [&](std::exception_ptr, app::Reply r) { first.set_value(r); });
  // Once the service holds the request, "cat" is known to occupy the queue before "blob" is
  // spawned.
  ASSERT_TRUE(w.service.wait_for_held(1));
  boost::asio::co_spawn(io, w.uninstall("blob"), [&](std::exception_ptr, app::Reply r) { second.set_value(r); });

  // The three are "blob", "sprout" and "cat", which stays visible until its delete is answered.
  EXPECT_EQ(visible_pets(*w.mgr, "u1").size(), 3u);
  EXPECT_TRUE(find_installed_pet(*w.mgr, "cat"));
  EXPECT_TRUE(spritesheet_path_of(*w.mgr, "blob"));
  auto second_done = second.get_future();
  // "blob" is built in and needs no answer from the service, so only the queue can be holding it
  // back.
  EXPECT_EQ(second_done.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(w.pets / "blob"));

  w.service.release();
  EXPECT_EQ(first.get_future().get(), "null");
  EXPECT_EQ(second_done.get(), "null");
  EXPECT_FALSE(fs::exists(w.pets / "blob"));
  // Without dropping the guard first, run() would never return and join would hang.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace nimbet::pets
