// The runtime's end while a task waits on the keyring (an unlock prompt nobody answers) and,
// through its own frame, keeps the account and its keyring worker alive.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account.h"
#include "account/credential_worker.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_credential_store.h"
#include "program/runtime.h"

using namespace nimbet;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ProgramRuntime, ItsEndDropsATaskWaitingOnTheKeyringWhoseLateAnswerThenTouchesNothing) {
  test::TempDir dir;
  ManualClock clock{1'772'345'109'120};
  RecordingEventSink events;
  app::AppHandle app(events, clock, dir.path() / "data", dir.path() / ".nimbet");
  account::Persisted signed_in;
  signed_in.user_id = "7";
  signed_in.device_uuid = "d-0";
  ASSERT_TRUE(account::save_account_file(app.data_dir(), signed_in));
  auto store = std::make_shared<platform::FakeCredentialStore>();
  store->put(std::string(account::kCredentialService), std::string(account::kAccountRefreshTokenEntry), "r-1");
  store->hold();  // the keyring's unlock prompt, unanswered

  std::weak_ptr<account::AccountManager> watched;
  {
    program::Runtime runtime(app, [](int) {});
    auto manager = account::new_account_manager(app.data_dir(), clock, store);
    watched = manager;
    // As the relay loop does: a task that needs the token, its frame holding the manager.
    asio::co_spawn(
        runtime.io(), [manager]() -> asio::awaitable<void> { co_await manager->refresh_token_ready(); },
        asio::detached);
    manager.reset();
    ASSERT_TRUE(store->wait_for_held_calls(1));
  }
  // The waiting task went with the runtime, and the account and its worker with it.
  EXPECT_TRUE(watched.expired());

  // The keyring answers late: the worker's thread finds nobody to resume and lets the store go.
  store->release();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (store.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store.use_count(), 1);
}
