// The phone-link device commands of `nimbet --headless`, with the system bus pointed at a
// private bus: one without Bluetooth, and one with the BlueZ mock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/private_bluez.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

// A missing file reads as "", so comparing with "[]" below also shows that the file exists.
std::string slurp(const fs::path& p) { return nimbet::files::read_file(p).value_or(""); }

}  // namespace

TEST(BleE2e, FreshInstallWithoutBluetooth) {
  TempDir bus_dir;
  const std::string bus = "unix:path=" + (bus_dir.path() / "bus").string();
  // Without forking, the daemon stays the child that the test owns and ends. It prints its address
  // on standard output, which tells that the bus is up.
  Child daemon({.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + bus}});
  if (!daemon.wait_for_line("unix:path=")) GTEST_SKIP() << "dbus-daemon did not start";

  Port7337Lock port_lock;
  Folders f;
  // Only the system bus address is redirected, so the program finds a working bus on which no
  // Bluetooth service answers.
  Child c(f.options({{"DBUS_SYSTEM_BUS_ADDRESS", bus}, {"NT_DEBUG_LOG", ""}}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  const auto file = f.app_dir() / "ble_devices.json";

  c.write_stdin("{\"id\":1,\"cmd\":\"ble_saved_devices\",\"args\":{}}\n");
  EXPECT_TRUE(c.wait_for_line("{\"id\":1,\"ok\":[]}")) << c.out_so_far();
  // Listing must not create the file. The check has to come before the forget command, which
  // writes it.
  EXPECT_FALSE(fs::exists(file));

  c.write_stdin("{\"id\":2,\"cmd\":\"ble_scan\",\"args\":{\"duration\":0}}\n");
  EXPECT_TRUE(c.wait_for_line("{\"id\":2,\"error\":\"No BLE adapter found\"}")) << c.out_so_far();

  // Forgetting an unknown address is no error: the reply is null and the empty list is saved.
  c.write_stdin("{\"id\":3,\"cmd\":\"ble_forget_device\",\"args\":{\"address\":\"AA:BB:CC:DD:EE:FF\"}}\n");
  EXPECT_TRUE(c.wait_for_line("{\"id\":3,\"ok\":null}")) << c.out_so_far();
  EXPECT_EQ(slurp(file), "[]");
}

TEST(BleE2e, ScanListsTheMockedPhoneAndSavedPhonesBecomeTargets) {
  // Kept for the whole process, so the reset below clears whatever an earlier use left on the bus.
  static PrivateBluez bluez;
  if (!bluez.ready()) GTEST_SKIP() << bluez.why_not();
  bluez.reset();
  bluez.add_adapter("hci0");
  bluez.add_device("hci0", "AA:BB:CC:DD:EE:01", "Nimbet Phone");
  bluez.add_device("hci0", "AA:BB:CC:DD:EE:02", "Headphones");

  Port7337Lock port_lock;
  Folders f;
  fs::create_directories(f.app_dir());
  // Written before the start, because the program works out its reconnect targets from the saved
  // list while starting.
  std::ofstream(f.app_dir() / "ble_devices.json")
      << R"([{"name":"Work phone","address":"AA:BB:CC:DD:EE:01","auto_connect":true,"last_connected":5}])";
  Child c(f.options({{"DBUS_SYSTEM_BUS_ADDRESS", bluez.address()}, {"NT_DEBUG_LOG", ""}}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  EXPECT_TRUE(c.wait_for_err("[NT_TRACE][desktop_ble:reconnect_targets] count=1 addresses=AA:BB:CC:DD:EE:01"))
      << c.err_so_far();

  c.write_stdin("{\"id\":1,\"cmd\":\"ble_scan\",\"args\":{\"duration\":0}}\n");
  // The scan leaves out the headphones and shows the phone's name from the bus, while the saved
  // list below keeps "Work phone" for the same address.
  EXPECT_TRUE(c.wait_for_line(
      "{\"id\":1,\"ok\":[{\"id\":\"AA:BB:CC:DD:EE:01\",\"name\":\"Nimbet Phone\",\"address\":\"AA:BB:CC:DD:EE:01\"}]}"))
      << c.out_so_far();
  // Even a scan of duration 0 starts discovery once and stops it once, so the adapter is not left
  // searching.
  EXPECT_EQ(bluez.method_calls("/org/bluez/hci0", "StartDiscovery").size(), 1u);
  EXPECT_EQ(bluez.method_calls("/org/bluez/hci0", "StopDiscovery").size(), 1u);

  c.write_stdin("{\"id\":2,\"cmd\":\"ble_saved_devices\",\"args\":{}}\n");
  EXPECT_TRUE(c.wait_for_line(
      "{\"id\":2,\"ok\":[{\"name\":\"Work phone\",\"address\":\"AA:BB:CC:DD:EE:01\",\"auto_connect\":true,"
      "\"last_connected\":5}]}"))
      << c.out_so_far();
  c.write_stdin(
      "{\"id\":3,\"cmd\":\"ble_set_auto_connect\",\"args\":{\"address\":\"AA:BB:CC:DD:EE:01\",\"enabled\":false}}\n");
  EXPECT_TRUE(c.wait_for_line("{\"id\":3,\"ok\":null}")) << c.out_so_far();
  // Switching auto_connect off takes effect in the running program: the targets are worked out
  // again and go from 1 to 0.
  EXPECT_TRUE(c.wait_for_err("[NT_TRACE][desktop_ble:reconnect_targets] count=0 addresses=")) << c.err_so_far();
  // The file is written with a space after the colon, unlike the compact replies.
  EXPECT_NE(slurp(f.app_dir() / "ble_devices.json").find("\"auto_connect\": false"), std::string::npos);
}
