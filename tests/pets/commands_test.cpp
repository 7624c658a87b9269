// The pet commands of the web UI against the fake account service: the queries, choosing and
// reading the active pet, and what stays answerable while the service stalls.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "pets/service_world.h"
#include "pets/zededu_commands.h"
#include "pets/zededu_install.h"
#include "phone/ios_command_dispatcher.h"
#include "program/app_tasks.h"

namespace nimbet::pets {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::builtin_with;
using test::make_pet;
using test::pet_page;
using test::remote_entry;
using test::ServiceWorld;
using test::SignIn;
using test::sync_with;

// Built-in "blob" (BF), built-in "gone" whose package was deleted, "cat" synced under u1 as
// user pet 7, "dog" synced under u2, and a hand-made "hand".
void library(const fs::path& pets) {
  make_pet(pets, {.folder = "blob", .id = "blob", .builtin_json = builtin_with("BF")});
  make_pet(pets, {.folder = "gone", .id = "gone", .builtin_json = builtin_with("GF")});
  make_pet(pets, {.folder = "cat", .id = "cat", .sync_json = sync_with("CF", 7, "u1")});
  make_pet(pets, {.folder = "dog", .id = "dog", .sync_json = sync_with("DF", 8, "u2")});
  // Has neither a built-in record nor a sync record, so no user sees it, signed in or out.
  make_pet(pets, {.folder = "hand", .id = "hand"});
  // The list names the value given to builtin_with, not the folder or the id, so "gone" is hidden
  // while its folder is still on disk.
  test::spit(pets / "deleted_builtin_pets.json", R"(["GF"])");
}

// The account's list as the service gives it: cat and the built-in blob (so nothing is pruned).
void up_to_date(ServiceWorld& w, std::optional<int64_t> active = std::nullopt) {
  // Has to be scripted before the command that syncs. `active` is a user pet id, so 7 means cat;
  // left empty, the service reports no choice and the stored one stands.
  w.service.script("GET", "/pets/list",
                   pet_page({remote_entry(7, "cat", "CF"), remote_entry(9, "blob", "BF", {{"builtin", true}})}, false,
                            active));
}

// Keeps the reply's order, so comparing with a vector also checks the order in which pets are
// listed.
std::vector<std::string> ids_of(const app::Reply& reply) {
  std::vector<std::string> out;
  for (const auto& p : nlohmann::json::parse(reply.value())) out.push_back(p["meta"]["id"]);
  return out;
}

// ---- queries ---------------------------------------------------------------------------------

TEST(ZededuList, SignedOutListsTheUndeletedBuiltInPetsWithoutARequest) {
  ServiceWorld w(SignIn::Out, {}, library);
  auto reply = test::run_awaitable(zededu_list(*w.mgr, w.pet_account()));
  // "gone" is on the deleted list, cat and dog belong to accounts, and hand has no record of its
  // origin, which leaves only blob.
  EXPECT_EQ(ids_of(reply), std::vector<std::string>{"blob"});
  EXPECT_EQ(nlohmann::json::parse(*reply)[0].contains("sync"), false);
  EXPECT_TRUE(w.service.requests().empty());
}

TEST(ZededuList, SignedInSyncsFirstAndListsWhatTheAccountSees) {
  ServiceWorld w(SignIn::WithToken, {}, library);
  up_to_date(w);
  auto reply = test::run_awaitable(zededu_list(*w.mgr, w.pet_account()));
  EXPECT_EQ(ids_of(reply), (std::vector<std::string>{"blob", "cat"}));
  // Exactly one request: a page that announces no further one ends the sync.
  EXPECT_EQ(w.targets(), std::vector<std::string>{"GET /pets/list?limit=10&offset=0"});
  const auto cat = nlohmann::json::parse(*reply)[1];
  EXPECT_EQ(cat["sync"]["user_pet_id"], 7);
  // The reply is compact JSON on a single line.
  EXPECT_EQ(reply->find('\n'), std::string::npos);
}

TEST(ZededuList, AnUnreachableServiceOrAnEmptyLibraryStillAnswers) {
  {
    ServiceWorld w(SignIn::WithToken, {}, library);
    // Redirects the service to a port nobody listens on for as long as this object lives, so it
    // has to outlive the call below. The sync fails, and the reply is still built from the pets on
    // disk.
    test::ScopedServiceUrl nowhere("http://127.0.0.1:" + std::to_string(test::closed_port()));
    auto reply = test::run_awaitable(zededu_list(*w.mgr, w.pet_account()));
    EXPECT_EQ(ids_of(reply), (std::vector<std::string>{"blob", "cat"}));
  }
  {
    ServiceWorld w;
    w.service.script("GET", "/pets/list", pet_page({}));
    // Nothing to show is a success with an empty array, and an unknown id is a success with null;
    // neither is an error.
    EXPECT_EQ(test::run_awaitable(zededu_list(*w.mgr, w.pet_account())).value(), "[]");
    EXPECT_EQ(zededu_get(*w.mgr, w.user(), "cat").value(), "null");
  }
}

TEST(ZededuGetAndSpritesheet, LookupsWithoutARequest) {
  ServiceWorld w(SignIn::WithToken, {}, [](const fs::path& p) {
    library(p);
    // The folder name ends in the byte 0xff, which is not valid UTF-8 and can't go into JSON as it
    // is.
    make_pet(p, {.folder = "odd\xff", .id = "odd", .builtin_json = builtin_with("OF")});
  });
  EXPECT_EQ(nlohmann::json::parse(zededu_get(*w.mgr, w.user(), "cat").value())["meta"]["id"], "cat");
  // Another account's pet, a deleted built-in, one without a record and one that doesn't exist all
  // give the same null, so the caller can't tell them apart.
  for (const char* id : {"dog", "gone", "hand", "none"}) EXPECT_EQ(zededu_get(*w.mgr, w.user(), id).value(), "null") << id;
  // Another account's pet still has its sheet.
  EXPECT_EQ(nlohmann::json::parse(zededu_spritesheet_url(*w.mgr, "dog").value()),
            (w.pets / "dog" / "spritesheet.webp").string());
  // The invalid byte comes back as U+FFFD, so the reply stays valid JSON.
  EXPECT_EQ(nlohmann::json::parse(zededu_spritesheet_url(*w.mgr, "odd").value()),
            (w.pets / "odd\uFFFD" / "spritesheet.webp").string());
  // The sheet is looked for on disk at each call: the pet is still in the library, but without its
  // file the lookup is an error and not null.
  fs::remove(w.pets / "cat" / "spritesheet.webp");
  EXPECT_EQ(zededu_spritesheet_url(*w.mgr, "cat").error(), "Spritesheet not found for pet: cat");
  EXPECT_TRUE(w.service.requests().empty());
}

// ---- the active pet --------------------------------------------------------------------------

struct PhonePushes {
  // Pairs of pet id and user pet id in the order of the pushes. The function from fn() holds a
  // pointer to this object, so the object must outlive every call of it.
  std::vector<std::pair<std::string, int64_t>> sent;
  PushToPhone fn() {
    return [this](std::string id, int64_t n) -> boost::asio::awaitable<void> {
      sent.emplace_back(std::move(id), n);
      co_return;
    };
  }
};

// The steps are saving the choice, telling the service if the pet is synced, announcing it to the
// windows and pushing it to the phone. Choosing the same pet again repeats them all; nothing is
// skipped because the choice is unchanged.
TEST(ZededuSetActive, EveryStepInOrderEachTime) {
  struct Case {
    const char* id;
    SignIn sign_in;
    std::vector<std::string> requests;
    int64_t phone_user_pet_id;
  };
  const std::vector<Case> cases{
      {"cat", SignIn::WithToken, {"POST /pets/active"}, 7},
      {"blob", SignIn::WithToken, {}, 0},  // not synced: nothing to tell the service
      {"blob", SignIn::Out, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ServiceWorld w(c.sign_in, {}, library);
    // Round 1 gets the 500 and round 2 the 200, and both must end alike. The blob cases send no
    // request and leave both answers unused.
    w.service.script("POST", "/pets/active", Answer::json(500, "{}"));  // its outcome is dropped
    w.service.script("POST", "/pets/active", Answer::json(200, "{}"));
    PhonePushes phone;
    for (int round = 1; round <= 2; ++round) {
      // Without the file, the check of w.active() below can pass only if this round wrote it
      // again.
      fs::remove(active_pet_file(w.pets, w.user()));
      auto reply = test::run_awaitable(zededu_set_active(*w.mgr, w.pet_account(), w.events, phone.fn(), c.id));
      ASSERT_EQ(reply.value(), "null");
      EXPECT_EQ(w.active(), c.id);
      EXPECT_EQ(w.payloads("pet:changed").size(), std::size_t(round));
      EXPECT_EQ(phone.sent.size(), std::size_t(round));
      EXPECT_EQ(phone.sent.back(), std::pair(std::string(c.id), c.phone_user_pet_id));
    }
    std::vector<std::string> want;
    // One copy of the expected requests per round: cat gives two POSTs, blob an empty list.
    for (int round = 0; round < 2; ++round) want.insert(want.end(), c.requests.begin(), c.requests.end());
    EXPECT_EQ(w.targets(), want);
    if (!want.empty()) {
      // The service is told the numeric user pet id from the sync record, not the pet's text id.
      EXPECT_EQ(w.service.requests()[0].body, R"({"user_pet_id":7})");
    }
  }
}

TEST(ZededuSetActive, RefusalsChangeNothing) {
  ServiceWorld w(SignIn::WithToken, {}, library);
  PhonePushes phone;
  // "Cat" is refused because ids are compared with their case. The others exist on disk but are
  // not visible to this user.
  for (const char* id : {"dog", "gone", "hand", "Cat"}) {
    EXPECT_EQ(test::run_awaitable(zededu_set_active(*w.mgr, w.pet_account(), w.events, phone.fn(), id)).error(),
              "宠物不存在");
  }
  EXPECT_FALSE(fs::exists(active_pet_file(w.pets, w.user())));
  // The active file cannot be written: a folder stands in its place.
  fs::create_directories(active_pet_file(w.pets, w.user()));
  // cat is a valid choice, so only the write can fail. That no request, event or push follows
  // shows that saving comes first and a failure there stops the rest.
  auto r = test::run_awaitable(zededu_set_active(*w.mgr, w.pet_account(), w.events, phone.fn(), "cat"));
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest is the system's own error text.
  EXPECT_TRUE(r.error().starts_with("Write active_pet.json failed: ")) << r.error();
  EXPECT_TRUE(w.service.requests().empty());
  EXPECT_TRUE(w.events.events().empty());
  EXPECT_TRUE(phone.sent.empty());
}

TEST(PushActivePet, FailuresCarryTheTemplate) {
  ServiceWorld w(SignIn::WithToken, {}, library);
  w.service.script("POST", "/pets/active", Answer::json(500, "{}"));
  EXPECT_EQ(test::run_awaitable(push_active_pet(*w.mgr, w.svc(), "cat")).error(),
            "同步当前宠物失败: HTTP 500 Internal Server Error");
  // A refused connection has to carry the same prefix as an HTTP error status. The service is
  // built by hand here to point at a closed port.
  auto nowhere = PetService{"http://127.0.0.1:" + std::to_string(test::closed_port()), "T"};
  auto r = test::run_awaitable(push_active_pet(*w.mgr, nowhere, "cat"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("同步当前宠物失败: ")) << r.error();
}

TEST(ZededuGetActive, KeepsAVisibleChoiceAndRepairsAStaleOne) {
  struct Case {
    const char* name;
    SignIn sign_in;
    std::optional<std::string> stored;
    std::optional<int64_t> service_active;  // the account's choice on the service
    std::string want;
    bool repaired;  // saved, told to the service when synced, announced
  };
  // A stored pet that the user can't see is replaced by the first visible one, here blob. In the
  // second case the sync stores the account's choice, 7 for cat, over blob before the check, so
  // the reply is cat and nothing counts as repaired.
  const std::vector<Case> cases{
      {"visible", SignIn::WithToken, "cat", {}, "cat", false},
      {"the sync's choice", SignIn::WithToken, "blob", 7, "cat", false},
      {"another account's pet", SignIn::WithToken, "dog", {}, "blob", true},
      {"nothing stored", SignIn::WithToken, {}, {}, "blob", true},
      {"signed out, stale", SignIn::Out, "cat", {}, "blob", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w(c.sign_in, {}, library);
    if (c.stored) {
      ASSERT_TRUE(save_active_pet(w.pets, w.user(), *c.stored));
    }
    up_to_date(w, c.service_active);
    std::vector<std::string> pushed;
    // Stands in for the push to the service and records the token with the id. A repair while
    // signed in gives "T:blob", and one while signed out must not call it.
    PushActivePet push = [&](ZededuManager&, const PetService& s, std::string id) -> boost::asio::awaitable<Status> {
      pushed.push_back(s.token + ":" + id);
      co_return Status{};
    };
    // Taken before the call, so that a later comparison shows whether the file was rewritten.
    const auto stamp = test::stamp(active_pet_file(w.pets, w.user()));
    auto reply = test::run_awaitable(zededu_get_active(*w.mgr, w.pet_account(), w.events, push));
    EXPECT_EQ(nlohmann::json::parse(reply.value()), c.want);
    EXPECT_EQ(w.active(), c.want);
    if (c.repaired) {
      EXPECT_EQ(w.payloads("pet:changed"), std::vector<std::string>{c.want});
      EXPECT_EQ(pushed, c.sign_in == SignIn::WithToken ? std::vector<std::string>{"T:" + c.want}
                                                       : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(w.events.events().empty());
      EXPECT_TRUE(pushed.empty());
      // With a choice on the service the sync itself writes the file, so an unchanged stamp can be
      // expected only without one.
      if (!c.service_active) {
        EXPECT_EQ(test::stamp(active_pet_file(w.pets, w.user())), stamp);
      }
    }
  }
}

// Signed out with an empty library there is no pet to fall back on. A stale "ghost" is returned
// and its file kept; with nothing stored the reply is an empty string and no file is created.
TEST(ZededuGetActive, WithNoVisiblePetTheStoredIdComesBackUnchanged) {
  for (const std::optional<std::string>& stored : {std::optional<std::string>("ghost"), std::optional<std::string>()}) {
    ServiceWorld w(SignIn::Out);
    if (stored) {
      ASSERT_TRUE(save_active_pet(w.pets, w.user(), *stored));
    }
    auto reply = test::run_awaitable(zededu_get_active(*w.mgr, w.pet_account(), w.events));
    EXPECT_EQ(nlohmann::json::parse(reply.value()), stored.value_or(""));
    EXPECT_TRUE(w.events.events().empty());
    EXPECT_EQ(fs::exists(active_pet_file(w.pets, w.user())), stored.has_value());
  }
}

// ---- a stalled service -----------------------------------------------------------------------

TEST(StalledService, LookupsAnswerAtOnceAndTheFlowEndsAtItsLimit) {
  ManagerOptions options;
  // Short, so that the held request runs into its limit soon and the listing can finish without
  // release().
  options.service.request_timeout = 300ms;
  ServiceWorld w(SignIn::WithToken, options, library);
  w.service.script("GET", "/pets/list", Answer::json(200, "{}").held());
  // Runs on a thread of its own because run_awaitable returns only when the flow is done, and the
  // lookups below must happen meanwhile.
  auto listing = std::async(std::launch::async, [&] { return test::run_awaitable(zededu_list(*w.mgr, w.pet_account())); });
  // Makes sure that the sync has reached the service; without it the lookups could run before
  // there is anything to wait for.
  ASSERT_TRUE(w.service.wait_for_held(1));
  // While the sync waits on the service, the lookups and the phone's view need no turn.
  EXPECT_EQ(nlohmann::json::parse(zededu_get(*w.mgr, w.user(), "cat").value())["meta"]["id"], "cat");
  EXPECT_TRUE(zededu_spritesheet_url(*w.mgr, "cat"));
  auto phone_view = program::phone_pet_library(w.mgr)->visible_pets(w.user());
  // blob and cat, the same pets that the listing shows for this user.
  EXPECT_EQ(phone_view.size(), 2u);
  // The held list gets no answer in time: the sync fails and the pets on disk are listed.
  EXPECT_EQ(ids_of(listing.get()), (std::vector<std::string>{"blob", "cat"}));
  w.service.release();
}

TEST(StalledService, AFlowWaitsForTheRunningOne) {
  ServiceWorld w(SignIn::WithToken, {}, library);
  // cat has to be on the held page, because the choice made after the sync needs it to be still in
  // the library.
  w.service.script("GET", "/pets/list", pet_page({remote_entry(7, "cat", "CF")}).held());
  w.service.script("POST", "/pets/active", Answer::json(200, "{}"));
  auto listing = std::async(std::launch::async, [&] { return test::run_awaitable(zededu_list(*w.mgr, w.pet_account())); });
  ASSERT_TRUE(w.service.wait_for_held(1));
  PhonePushes phone;
  auto choosing = std::async(std::launch::async, [&] {
    return test::run_awaitable(zededu_set_active(*w.mgr, w.pet_account(), w.events, phone.fn(), "cat"));
  });
  // The wait must run out, since the choice can't finish while the listing holds the turn. A slow
  // machine doesn't fail this check: a choice that starts late is also unfinished after 100 ms.
  EXPECT_EQ(choosing.wait_for(100ms), std::future_status::timeout);
  // The choice waits before its first step, so not even the file has been written.
  EXPECT_FALSE(fs::exists(active_pet_file(w.pets, w.user())));
  w.service.release();
  EXPECT_TRUE(listing.get());
  EXPECT_EQ(choosing.get().value(), "null");
  // The order shows that the choice's POST went out only after the sync's request.
  EXPECT_EQ(w.targets(), (std::vector<std::string>{"GET /pets/list?limit=10&offset=0", "POST /pets/active"}));
}

TEST(StalledService, APhoneApprovalGoesAheadOfThePhonesPetChoiceWhichLandsAfterTheSyncAndStays) {
  ServiceWorld w(SignIn::WithToken, {}, library);
  // The dispatcher is given only the app handle and no pet objects of its own, so the library and
  // the account have to be registered there before a message is handled.
  w.app.manage(program::phone_pet_library(w.mgr, [&] { return w.service.base_url(); }));
  w.app.manage(w.account);
  test::TempDir src;
  test::spit(src.path() / "pet.json", test::pet_json_text("fox"));
  test::spit(src.path() / "spritesheet.webp", "S");
  // The account's active pet is cat; the sync stops at the download of fox.
  w.service.script("GET", "/pets/list",
                   pet_page({remote_entry(7, "cat", "CF"), remote_entry(9, "blob", "BF", {{"builtin", true}}),
                             remote_entry(12, "fox", "XF", {{"oss_url", w.service.url("/oss/fox.zip")}, {"zip_password", "zp"}})},
                            false, 7));
  // The zip is made with the same password text, "zp", that the list entry carries, so the sync
  // can unpack it once the download is released.
  w.service.script("GET", "/oss/fox.zip", Answer::text(200, write_pet_zip(src.path(), "zp").value()).held());
  auto listing = std::async(std::launch::async, [&] { return test::run_awaitable(zededu_list(*w.mgr, w.pet_account())); });
  ASSERT_TRUE(w.service.wait_for_held(1));

  // The phone's command loop on a runtime of its own: a pet choice, then an approval.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto rx = std::make_shared<phone::PhoneCommandChannel>(io, phone::kPhoneCommandCapacity);
  std::promise<std::string> approved;
  // The command task keeps a reference to ctx, and the approval handler one to `approved`. Both
  // have to live until the runtime's thread is joined at the end of the test.
  phone::DispatchContext ctx{w.app, nullptr, nullptr, nullptr, nullptr, {},
                             [&](std::string id, std::string) -> boost::asio::awaitable<void> {
                               approved.set_value(id);
                               co_return;
                             }};
  boost::asio::co_spawn(io,
                        program::phone_command_task(rx, [&ctx](wire::BleMessage m) {
                          return phone::dispatch_phone_message(ctx, std::move(m));
                        }),
                        boost::asio::detached);
  // Both messages are queued before the thread starts, so the pet choice is always taken first. If
  // the loop waited for it to finish, the approval behind it would be stuck until the download
  // ends.
  ASSERT_TRUE(rx->try_send(boost::system::error_code{}, wire::BleMessage{wire::SetActivePet{"blob", 0}}));
  ASSERT_TRUE(rx->try_send(boost::system::error_code{}, wire::BleMessage{wire::ApprovalResponse{"a1", "allow"}}));
  std::thread runtime([&] { io.run(); });

  // The approval is carried out while the sync still waits for the download (the bound only
  // keeps a broken build from hanging).
  auto approval = approved.get_future();
  EXPECT_EQ(approval.wait_for(30s), std::future_status::ready);
  // A wait of zero only asks for the state: the sync is still stopped at the download, so the
  // approval really overtook it.
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(active_pet_file(w.pets, w.user())));

  w.service.release();
  const auto listed = ids_of(listing.get());
  // Compared as a set, since this test is about which pets arrive and not about their order.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"blob", "cat", "fox"}));
  // The command loop ends with its channel; the runtime runs out of work once the choice is in.
  boost::asio::post(io, [rx] { rx->close(); });
  // Lets io.run() return by itself when nothing is left to do. Stopping the runtime instead could
  // drop the pet choice before it is carried out.
  work.reset();
  runtime.join();
  // The service named cat as active, but the phone's choice runs after the sync and has the last
  // word. The single pet:changed event comes from that choice; the sync announces none.
  EXPECT_EQ(w.active(), "blob");
  EXPECT_EQ(w.payloads("pet:changed"), std::vector<std::string>{"blob"});
}

}  // namespace
}  // namespace nimbet::pets
