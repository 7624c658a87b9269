// The connect flow over the BlueZ central, against the packaged BlueZ mock on a private bus,
// with a phone inside the mock that answers the desktop's `hello` while the write is still
// being handled (its reply notification comes before the write's own answer).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "account/account.h"
#include "ble/ble_connect.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "ble/test_bytes.h"
#include "fakes/manual_timer.h"
#include "fakes/private_bluez.h"
#include "fakes/sim_phone.h"
#include "fakes/temp_dir.h"
#include "phone/ble_message.h"
#include "platform/linux/ble_central_bluez.h"

using namespace nimbet;
using test::PrivateBluez;

namespace {

constexpr const char* kNus = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
// RX and TX are named from the phone's side: the desktop writes to `kRx` and is notified on `kTx`.
constexpr const char* kRx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

// The mock starts at the first call and is then shared, so a test has to reset it before adding
// its own objects.
PrivateBluez& bluez() {
  static PrivateBluez instance;  // once per test program
  return instance;
}

// The phone's WriteValue: a single-chunk `hello` is answered with `hello_ack` for `secret`,
// notified on TX before the write returns.
std::string phone_answering_hello(const std::string& tx, const ble::Secret& secret) {
  // Builds the Python body that the mock runs for a write. `args[0]` is the written bytes: four
  // header bytes, then JSON from byte 4. The `mac` is HMAC-SHA256 under the secret over the label
  // followed by the desktop's decoded nonce. A message of another type falls through both tests
  // and gets no reply. The label is pasted into a Python bytes literal, so it must hold no quote
  // or backslash.
  return "import base64, hashlib, hmac, json, os\n"
         "data = bytes(args[0])\n"
         "if data[:4] == bytes([0, 1, 0, 0]):\n"
         "    hello = json.loads(data[4:])\n"
         "    if hello.get('type') == 'hello':\n"
         "        secret = bytes.fromhex('" + test::hex(secret) + "')\n"
         "        mac = hmac.new(secret, b'" + std::string(ble::kLabelPhoneToDesktop) +
         "' + base64.b64decode(hello['nonce']), hashlib.sha256).digest()\n"
         "        ack = json.dumps({'type': 'hello_ack', 'mac': base64.b64encode(mac).decode(),\n"
         "                          'nonce': base64.b64encode(os.urandom(16)).decode()}).encode()\n"
         "        chunk = bytes([0, 1, 0, 0]) + ack\n"
         "        objects['" + tx + "'].UpdateProperties('" + kCharIface + "',\n"
         "            {'Value': dbus.Array([dbus.Byte(b) for b in chunk], signature='y')})\n";
}

}  // namespace

TEST(BluezLink, APhoneThatAnswersHelloAtOnceCompletesTheHandshake) {
  if (!bluez().ready()) GTEST_SKIP() << bluez().why_not();
  bluez().reset();
  bluez().add_adapter("hci0");
  const auto dev = bluez().add_device("hci0", "AA:BB:CC:DD:EE:01", "Nimbet Phone");
  const auto svc = dev + "/service0010";
  const auto rx = svc + "/char0011";
  const auto tx = svc + "/char0013";
  // The same secret goes into the phone's script and into the desktop's pairing store below; with
  // two different ones the `mac` wouldn't verify.
  const ble::Secret secret = test::SimPhone::secret_of_code("135790");
  bluez().add_object(svc, "org.bluez.GattService1",
                     {{"UUID", sdbus::Variant(std::string(kNus))}, {"Device", sdbus::Variant(sdbus::ObjectPath(dev))},
                      {"Primary", sdbus::Variant(true)}});
  // The signature is a byte array and an options dictionary, with an empty return. The script runs
  // inside the call, which is what puts the notification ahead of the write's answer.
  bluez().add_object(rx, kCharIface,
                     {{"UUID", sdbus::Variant(std::string(kRx))}, {"Service", sdbus::Variant(sdbus::ObjectPath(svc))},
                      {"Flags", sdbus::Variant(std::vector<std::string>{"write"})}},
                     {{"WriteValue", "aya{sv}", "", phone_answering_hello(tx, secret)}});
  // `Value` exists from the start, empty, because the phone's script notifies by updating this
  // property.
  bluez().add_object(tx, kCharIface,
                     {{"UUID", sdbus::Variant(std::string(kTx))}, {"Service", sdbus::Variant(sdbus::ObjectPath(svc))},
                      {"Flags", sdbus::Variant(std::vector<std::string>{"notify"})},
                      {"Value", sdbus::Variant(std::vector<uint8_t>{})}},
                     {{"StartNotify", "", "", ""}, {"StopNotify", "", "", ""}});
  // Set last, so that services are reported as resolved once the service and both characteristics
  // exist.
  bluez().update_properties(dev, "org.bluez.Device1",
                            {{"Connected", sdbus::Variant(true)}, {"ServicesResolved", sdbus::Variant(true)}});

  boost::asio::io_context io;
  ManualClock clock;
  test::ManualTimer timer;  // the link's limits never pass here: only a reply ends the handshake
  test::TempDir data, account_dir;
  auto pairing = ble::load_pairing_store(data.path());
  ASSERT_TRUE(pairing->save_pairing_secret(secret));
  auto central = platform::make_bluez_central(bluez().address());
  auto ble = std::make_shared<ble::BleManager>(
      std::make_shared<phone::PhoneCommandChannel>(io, phone::kPhoneCommandCapacity), nullptr, pairing,
      account::new_account_manager(account_dir.path(), clock), nullptr, ble::LinkEnvironment{clock, timer, central});

  std::optional<Status> result;
  // The coroutine reads its captures through the lambda object, so `connect` has to be a named
  // local that outlives the run; a temporary would be gone at the first suspension.
  auto connect = [&]() -> boost::asio::awaitable<Status> {
    auto adapters = co_await central->adapters();
    if (!adapters || adapters->empty()) co_return fail("no adapter");
    auto known = co_await adapters->front()->peripherals();
    if (!known || known->size() != 1) co_return fail("no phone");
    co_return co_await ble::connect_peripheral(ble, known->front());
  };
  // An exception becomes a failed status, so the loop below ends at once instead of running into
  // its limit.
  boost::asio::co_spawn(io, connect(), [&](std::exception_ptr e, Status s) {
    result = e ? fail("exception") : std::move(s);
  });
  // Real time is used here because the manual timer stands still. The 50 ms slices let the loop
  // look at `result` and the 20 s limit again while the bus is quiet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!result && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
  // Has to be fatal: the next lines dereference `result`, which is empty after a timeout.
  ASSERT_TRUE(result) << "the handshake got no reply";
  EXPECT_TRUE(*result) << result->error();
  EXPECT_EQ(ble->state(), ble::BleState::Connected);
  EXPECT_EQ(bluez().method_calls(rx, "WriteValue").size(), 2u);  // hello, verify
  // A connected link keeps tasks on `io`; they are stopped before the locals they use are
  // destroyed.
  ble::abort_link_tasks(*ble);
}
