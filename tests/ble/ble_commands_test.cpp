// The pairing commands called by name through the command bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "app/lib.h"
#include "ble/ble_commands.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_session.h"
#include "fakes/app_rig.h"
#include "fakes/fake_link.h"
#include "program/command_table.h"

using namespace nimbet;
using namespace nimbet::ble;

namespace {

// Members are built in the order they are declared, and later ones use earlier ones: the store
// needs the link's directory, the bridge needs the app, the manager needs the store and the link.
// `manager` is a second manager that borrows the link's accounts, clock, timer and central.
struct CommandRig {
  test::FakeLink link;
  std::shared_ptr<PairingStore> pairing = load_pairing_store(link.account_dir.path() / "pairing");
  test::AppRig app;
  app::CommandBridge bridge{app.app, program::command_table()};
  std::shared_ptr<BleManager> manager = std::make_shared<BleManager>(
      nullptr, nullptr, pairing, link.manager->account_manager(), nullptr,
      LinkEnvironment{link.own_clock, link.timer, link.central});

  // The commands are called by name and get no objects passed in, so the store and the manager are
  // registered with the app.
  CommandRig() {
    app.app.manage(pairing);
    app.app.manage(manager);
  }
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    // Success and failure are folded into one string, so that a single comparison covers both the
    // outcome and its text.
    auto r = app::call_command(bridge, cmd, args);
    return r ? "ok:" + *r : "err:" + r.error();
  }
  std::string status() { return call("pair_status"); }
  // A handshake waiting for a code: its channel, the sender in pair_code_tx.
  std::shared_ptr<CodeChannel> waiting_handshake() {
    // Room for one code: a submission can leave it in the channel with no receiver waiting, and
    // the test picks it up afterwards.
    auto channel = std::make_shared<CodeChannel>(app.io, 1);
    auto guard = manager->pair_code_tx()->lock.try_acquire();
    manager->pair_code_tx()->value = ChannelSender::open(channel);
    return channel;
  }
};

const Secret kSecret{7, 7, 7};

}  // namespace

TEST(PairCommands, StatusOfAFreshInstallAndTheCodesThatAreRefused) {
  CommandRig rig;
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":false,"pending_code":null,"pending_pair_handshake":false})");
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
  rig.pairing->set_pending_code("000000");
  // Too short, too long, a letter, six full-width digits, nothing, and a blank in the middle: six
  // characters aren't enough, they must be ASCII digits.
  for (const char* code : {"12345", "1234567", "12a456", "\uff11\uff12\uff13\uff14\uff15\uff16", "", "123 456"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(rig.call("pair_submit_code", nlohmann::json{{"code", code}}.dump()), "err:Code must be 6 digits");
  }
  // The refusals changed nothing: the secret and the earlier pending code are both still there.
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":true,"pending_code":"000000","pending_pair_handshake":false})");
}

TEST(PairCommands, ACodeGoesToTheWaitingHandshake) {
  CommandRig rig;
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
  auto channel = rig.waiting_handshake();
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":true,"pending_code":null,"pending_pair_handshake":true})");
  // The JSON escape becomes a real tab; it and the trailing blank are trimmed before the digits
  // are checked.
  EXPECT_EQ(rig.call("pair_submit_code", R"({"code":"\t654321 "})"), "ok:null");
  std::string got;
  // `try_receive` calls its handler before it returns, so `got` is set without running `io`.
  EXPECT_TRUE(channel->try_receive([&](boost::system::error_code, std::string c) { got = c; }));
  EXPECT_EQ(got, "654321");
  // One delivery uses up the waiting handshake. The code went to it and so isn't kept as pending,
  // and the secret stays.
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":true,"pending_code":null,"pending_pair_handshake":false})");
}

TEST(PairCommands, AHandshakeThatStoppedListeningThenTheKeptCodeRoad) {
  CommandRig rig;
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
  ASSERT_TRUE(rig.pairing->write_secret_owner("u1"));
  rig.manager->auto_reconnect().set(true);
  // The sender stays in its slot while the channel behind it is closed. The submission then fails,
  // empties the slot and keeps neither the code nor a change to the secret.
  rig.waiting_handshake()->shut();
  EXPECT_EQ(rig.call("pair_submit_code", R"({"code":"111111"})"), "err:handshake task ended");
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":true,"pending_code":null,"pending_pair_handshake":false})");
  // Nobody waits now: the secret goes, the code is kept, the link is dropped.
  {
    // The block gives the lock back before the command runs.
    auto guard = rig.manager->peripheral()->lock.try_acquire();
    rig.manager->peripheral()->value = rig.link.phone;
  }
  rig.manager->rx_char().set(test::FakeLink::rx());
  set_ble_state(*rig.manager, BleState::Connected);
  EXPECT_EQ(rig.call("pair_submit_code", R"({"code":" 123456 "})"), "ok:null");
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":false,"pending_code":"123456","pending_pair_handshake":false})");
  EXPECT_FALSE(std::filesystem::exists(rig.pairing->secret_path()));
  EXPECT_FALSE(std::filesystem::exists(rig.pairing->owner_path()));
  EXPECT_EQ(rig.manager->state(), BleState::Disconnected);
  // Dropping the link here leaves auto-reconnect on, unlike `pair_cancel`.
  EXPECT_TRUE(rig.manager->auto_reconnect().get());
  // With the secret and the link already gone, a further code simply replaces the pending one.
  EXPECT_EQ(rig.call("pair_submit_code", R"({"code":"222222"})"), "ok:null");
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":false,"pending_code":"222222","pending_pair_handshake":false})");
}

TEST(PairCommands, ASecretThatCannotBeClearedStopsTheSubmission) {
  CommandRig rig;
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
  // A directory with something in it takes the place of the secret file, and removing a non-empty
  // directory as if it were a file fails.
  std::filesystem::remove(rig.pairing->secret_path());
  std::filesystem::create_directories(rig.pairing->secret_path() / "blocker");
  const auto answer = rig.call("pair_submit_code", R"({"code":"123456"})");
  EXPECT_EQ(answer.rfind("err:clear secret: ", 0), 0u) << answer;
  // The failed clearing comes before the code is stored: the secret is still reported and nothing
  // is pending.
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":true,"pending_code":null,"pending_pair_handshake":false})");
}

TEST(PairCommands, CancelDropsTheCodeAndTheLinkButKeepsTheSecret) {
  CommandRig rig;
  // Cancelling with nothing to cancel succeeds too.
  EXPECT_EQ(rig.call("pair_cancel"), "ok:null");
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
  rig.pairing->set_pending_code("123456");
  rig.manager->auto_reconnect().set(true);
  auto channel = rig.waiting_handshake();
  EXPECT_EQ(rig.call("pair_cancel"), "ok:null");
  EXPECT_EQ(rig.status(), R"(ok:{"has_secret":true,"pending_code":null,"pending_pair_handshake":false})");
  EXPECT_FALSE(rig.manager->auto_reconnect().get());
  // The channel is closed as well as dropped from its slot, so a handshake waiting on it is
  // released.
  EXPECT_FALSE(channel->is_open());
}
