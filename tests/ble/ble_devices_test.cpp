// The saved phones: the file format, the unreadable-file rules, the merge and what a connect
// remembers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ble/ble_devices.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using ble::SavedDevice;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exactly as given, the 0xff case included. The stream is a temporary,
// so it is flushed and closed before the next statement reads the file.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) { return files::read_file(p).value(); }

}  // namespace

// Nothing here creates the data folder, so the first save has to make it. An empty list is written
// as [] with no line breaks.
TEST(SavedDevices, FileIsWrittenWholeInItsFixedForm) {
  test::TempDir dir;
  ble::DeviceStore store{dir.path() / "data" / "ble_devices.json", {}};
  ble::save_device_store(store);
  EXPECT_EQ(read_text(store.path), "[]");

  store.devices = {{"Work phone", "AA:BB:CC:DD:EE:FF", true, 1767225600}, {"Pad", "11:22:33:44:55:66", false, 0}};
  ble::save_device_store(store);
  // Compares every byte, so a change of indent, key order or line ends shows here. No line break
  // follows the closing bracket.
  EXPECT_EQ(read_text(store.path),
            "[\n"
            "  {\n"
            "    \"name\": \"Work phone\",\n"
            "    \"address\": \"AA:BB:CC:DD:EE:FF\",\n"
            "    \"auto_connect\": true,\n"
            "    \"last_connected\": 1767225600\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Pad\",\n"
            "    \"address\": \"11:22:33:44:55:66\",\n"
            "    \"auto_connect\": false,\n"
            "    \"last_connected\": 0\n"
            "  }\n"
            "]");
  // Read back as stored, not merged.
  EXPECT_EQ(ble::open_device_store(dir.path() / "data").devices, store.devices);
}

// One bad record makes the whole list empty; nothing is salvaged from it. Opening also leaves the
// file alone, so its content is still there after a failed read.
TEST(SavedDevices, AnUnreadableFileGivesAnEmptyListAndStaysUntouched) {
  // Valid by itself, so in the two cases that use it only the trailing word or the absent brackets
  // can cause the refusal.
  const std::string one = R"({"name":"P","address":"A","auto_connect":true,"last_connected":5})";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"missing key", R"([{"name":"P","address":"A","auto_connect":true}])"},
      {"key twice", R"([{"name":"P","name":"Q","address":"A","auto_connect":true,"last_connected":5}])"},
      {"wrong type", R"([{"name":"P","address":"A","auto_connect":"yes","last_connected":5}])"},
      {"null value", R"([{"name":null,"address":"A","auto_connect":true,"last_connected":5}])"},
      {"negative", R"([{"name":"P","address":"A","auto_connect":true,"last_connected":-1}])"},
      {"fraction", R"([{"name":"P","address":"A","auto_connect":true,"last_connected":1.5}])"},
      {"word after the array", "[" + one + "] extra"},
      {"not an array", one},
      {"record as an array", R"([["P","A",true,5]])"},
      {"not UTF-8", "[{\"name\":\"P\xff\",\"address\":\"A\",\"auto_connect\":true,\"last_connected\":5}]"},
      {"not JSON", "[{"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = dir.path() / "ble_devices.json";
    write_text(path, c.text);
    EXPECT_TRUE(ble::open_device_store(dir.path()).devices.empty()) << c.what;
    EXPECT_EQ(read_text(path), c.text) << c.what;
  }
  // What is readable: white space after the array, unknown keys.
  test::TempDir dir;
  // The counterpart of two cases above: spaces and a line feed may follow the array where a word
  // may not, and an extra key is skipped even when its value is an array.
  write_text(dir.path() / "ble_devices.json",
             R"([{"extra":[1],"name":"P","address":"A","auto_connect":true,"last_connected":5}]   )"
             "\n");
  EXPECT_EQ(ble::open_device_store(dir.path()).devices, (std::vector<SavedDevice>{{"P", "A", true, 5}}));
  // No file: nothing, and nothing is created.
  test::TempDir empty;
  EXPECT_TRUE(ble::open_device_store(empty.path()).devices.empty());
  EXPECT_FALSE(fs::exists(empty.path() / "ble_devices.json"));
}

// The whole trimmed name has to match, so a longer or shorter word fails. Trimming goes beyond
// ASCII: U+3000, the ideographic space, is removed too.
TEST(SavedDevices, NamesAreTrimmedAndUnknownInAnyCase) {
  for (const char* name : {"unknown", "Unknown", " UNKNOWN ", "uNkNoWn\t", "\u3000unknown"}) {
    EXPECT_TRUE(ble::is_unknown_name(name)) << name;
  }
  // Empty and blank names do not count as unknown here, yet device_display_name turns them into
  // Unknown below. A caller that treats the two functions as equivalent would miss them.
  for (const char* name : {"", "  ", "unknown phone", "unknow", "\u00fcnknown"}) {
    EXPECT_FALSE(ble::is_unknown_name(name)) << name;
  }
  EXPECT_EQ(ble::device_display_name("  Work phone "), "Work phone");
  EXPECT_EQ(ble::device_display_name(" \t"), "Unknown");
  EXPECT_EQ(ble::device_display_name(""), "Unknown");
}

// Entries join on the same address or the same known name; auto_connect is on if either had it on,
// and the later time stays. Work phone at A (off, 100) and Phone at A (on, 200) give Work phone
// (on, 200). Unknown names do not join entries at different addresses, and an unknown entry is
// dropped once the list has a known name.
TEST(SavedDevices, MergeByAddressAndKnownName) {
  struct Case {
    const char* what;
    std::vector<SavedDevice> in, out;
  } cases[] = {
      {"an unknown name gives way to a known one at the same address",
       {{"Unknown", "A", false, 5}, {"Work phone", "A", false, 3}},
       {{"Work phone", "A", false, 3}}},
      {"same address: first name kept, auto_connect either, later time",
       {{"Work phone", "A", false, 100}, {"Phone", "A", true, 200}},
       {{"Work phone", "A", true, 200}}},
      {"same name: the newer address",
       {{"Work phone", "A", false, 100}, {"Work phone", "B", false, 200}},
       {{"Work phone", "B", false, 200}}},
      {"same name at equal times: the later entry's address",
       {{"Work phone", "A", true, 100}, {"Work phone", "B", false, 100}},
       {{"Work phone", "B", true, 100}}},
      {"same name, older entry later in the list keeps the newer address",
       {{"Work phone", "B", false, 200}, {"Work phone", "A", true, 100}},
       {{"Work phone", "B", true, 200}}},
      {"only unknown names: kept under display names, merged only by address",
       {{"unknown", "A", true, 1}, {" UNKNOWN ", "B", false, 1}, {"Unknown", "A", false, 9}},
       {{"unknown", "A", true, 9}, {"UNKNOWN", "B", false, 1}}},
      {"names are trimmed; an empty stored name shows as Unknown and gives way",
       {{" Work phone ", "A", false, 1}, {"", "B", false, 2}},
       {{"Work phone", "A", false, 1}}},
      {"newest first, ties in first-appended order",
       {{"One", "1", false, 10}, {"Two", "2", false, 30}, {"Three", "3", false, 10}, {"Four", "4", false, 30}},
       {{"Two", "2", false, 30}, {"Four", "4", false, 30}, {"One", "1", false, 10}, {"Three", "3", false, 10}}},
  };
  // Order counts in this comparison. Times 10, 30, 10, 30 come out as Two, Four, One, Three, so
  // equal times must not swap places.
  for (const auto& c : cases) EXPECT_EQ(ble::list_saved_devices(c.in), c.out) << c.what;
}

// An empty name can take over a stored phone only when exactly one has a known name. With two
// there is no telling which is meant, so the list stays as it was, old times included.
TEST(SavedDevices, RememberingAConnectedPhone) {
  // Later than every stored time in the table, so the phone just connected sorts first and its
  // address wins over the stored one.
  constexpr uint64_t now = 1000;
  struct Case {
    const char* what;
    std::vector<SavedDevice> before;
    const char* name;
    const char* address;
    std::vector<SavedDevice> after;
  } cases[] = {
      {"a known address takes the new name and is switched on again",
       {{"Old", "A", false, 5}},
       "New",
       "A",
       {{"New", "A", true, now}}},
      {"a known name is not replaced by an unknown one",
       {{"Work phone", "A", false, 5}},
       "unknown",
       "A",
       {{"Work phone", "A", true, now}}},
      {"an unknown name takes a known one", {{"Unknown", "A", false, 5}}, "Work phone", "A",
       {{"Work phone", "A", true, now}}},
      {"a trimmed name at a new address is added", {}, " Work phone ", "A", {{"Work phone", "A", true, now}}},
      {"an empty name with exactly one named phone moves that phone",
       {{"Work phone", "A", false, 5}, {"Unknown", "U", false, 4}},
       "",
       "B",
       {{"Work phone", "B", true, now}}},
      {"an empty name with two named phones is merged away",
       {{"One", "A", false, 6}, {"Two", "B", true, 5}},
       "",
       "C",
       {{"One", "A", false, 6}, {"Two", "B", true, 5}}},
      {"an empty name with no named phone keeps an Unknown entry",
       {{"unknown", "A", false, 5}},
       "",
       "B",
       {{"Unknown", "B", true, now}, {"unknown", "A", false, 5}}},
      {"a known name at a new address drops the unknown entries",
       {{"Unknown", "U1", true, 5}, {"Pad", "P", false, 3}, {" unknown ", "U2", true, 4}},
       "Work phone",
       "W",
       {{"Work phone", "W", true, now}, {"Pad", "P", false, 3}}},
      {"a known name seen at a new address moves",
       {{"Work phone", "A", false, 5}, {"Pad", "P", true, 3}},
       "Work phone",
       "B",
       {{"Work phone", "B", true, now}, {"Pad", "P", true, 3}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The list is only in memory at this point, so the file read below must have been written by
    // remember_device.
    ble::DeviceStore store{dir.path() / "ble_devices.json", c.before};
    ble::remember_device(store, c.name, c.address, now);
    EXPECT_EQ(store.devices, c.after) << c.what;
    EXPECT_EQ(read_text(store.path), ble::device_file_text(c.after)) << c.what;
  }
}

TEST(SavedDevices, AFailedWriteIsLoggedAndTheListStays) {
  test::TempDir dir;
  // A folder where the file should be: the rename fails.
  fs::create_directories(dir.path() / "ble_devices.json" / "x");
  ble::DeviceStore store{dir.path() / "ble_devices.json", {}};
  log::Capture logs;
  ble::remember_device(store, "Work phone", "A", 7);
  // The phone is remembered in memory although the file could not be written.
  EXPECT_EQ(store.devices, (std::vector<SavedDevice>{{"Work phone", "A", true, 7}}));
  const auto lines = logs.texts(ble::kDevicesLogTarget);
  // An assert, since lines[0] is read next and does not exist in an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("saving " + store.path.string() + " failed: ")) << lines[0];
}

// Milliseconds are cut, not rounded: 1767225600999 ms gives 1767225600, where rounding would give
// 1767225601. Times before 1970 give 0, because -5 turned straight into an unsigned number would
// be a huge time.
TEST(SavedDevices, NowIsWholeSecondsAndNeverBefore1970) {
  EXPECT_EQ(ble::unix_seconds(ManualClock(1'767'225'600'999)), 1'767'225'600u);
  EXPECT_EQ(ble::unix_seconds(ManualClock(-5'000)), 0u);
}
