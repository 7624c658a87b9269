/*
 * Checks how the device gets its identity: a 32-byte private key kept in device_key.bin, the
 * X25519 public key derived from it, and a readable device name. The key tests prepare the file in
 * different states, load it and compare bytes, mode and log output, because a good file must be
 * left alone and a bad one replaced. The name tests feed in fake host names.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "account/account.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_platform.h"

using namespace nimbet;
using namespace nimbet::account;
namespace fs = std::filesystem;

namespace {

// Passes the size explicitly, so a zero byte inside the key does not cut the string short.
std::string key_bytes(const DeviceKey& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Reads two digits per byte, so `hex` must hold at least 64: for "7707..." byte 0 is 0x77 and byte
// 1 is 0x07.
DeviceKey from_hex(std::string_view hex) {
  DeviceKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

struct FileFacts {
  std::string bytes;
  fs::perms mode;
  struct timespec mtime;
};

FileFacts facts(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {*files::read_file(p), fs::status(p).permissions() & fs::perms::all, st.st_mtim};
}

}  // namespace

TEST(DeviceKey, AnExactlyThirtyTwoByteFileIsUsedAndNeverRewritten) {
  test::TempDir dir;
  const auto file = dir.path() / "device_key.bin";
  const std::string stored(32, '\x07');
  std::ofstream(file, std::ios::binary) << stored;
  fs::permissions(file, fs::perms(0664));
  // A date far in the past makes even a rewrite with identical bytes visible, as it would move the
  // modification time to the present.
  struct timespec old_time[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_time, 0), 0);
  const auto before = facts(file);

  EXPECT_EQ(key_bytes(load_or_create_device_key(dir.path())), stored);
  const auto after = facts(file);
  EXPECT_EQ(after.bytes, before.bytes);
  // A usable key file keeps its mode as well; 0664 is not tightened to 0600.
  EXPECT_EQ(after.mode, fs::perms(0664));
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

TEST(DeviceKey, AnyOtherFileGivesANewRandomKeySavedPrivately) {
  struct Case {
    std::string name;
    // 31 and 33 sit on either side of the one accepted length, so a longer file is not cut down to
    // 32 bytes.
    std::optional<std::string> content;  // none: no file
  } cases[] = {{"missing", std::nullopt}, {"31 bytes", std::string(31, 'a')}, {"33 bytes", std::string(33, 'a')}};
  std::set<std::string> keys;
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto folder = dir.path() / "data";  // made on demand
    if (c.content) {
      fs::create_directories(folder);
      std::ofstream(folder / "device_key.bin", std::ios::binary) << *c.content;
    }
    log::Capture cap;
    const auto key = key_bytes(load_or_create_device_key(folder));
    EXPECT_EQ(*files::read_file(folder / "device_key.bin"), key) << c.name;
    EXPECT_EQ(fs::status(folder / "device_key.bin").permissions() & fs::perms::all, fs::perms(0600)) << c.name;
    EXPECT_TRUE(cap.entries().empty()) << c.name;
    // The same folder gives the same key from now on.
    EXPECT_EQ(key_bytes(load_or_create_device_key(folder)), key) << c.name;
    keys.insert(key);
  }
  // A set drops duplicates, so three entries mean that three runs on one machine gave three
  // different keys.
  EXPECT_EQ(keys.size(), 3u);  // random, not derived from the machine
}

TEST(DeviceKey, ADirectoryInItsPlaceGivesAKeyForThisRunAndOneWarning) {
  test::TempDir dir;
  const auto file = dir.path() / "device_key.bin";
  // The inner folder keeps the directory from being empty, so it cannot simply be removed or
  // replaced by a file.
  fs::create_directories(file / "inner");
  log::Capture cap;
  const auto key = load_or_create_device_key(dir.path());
  // The fallback must be a real key, not an array left at zero.
  EXPECT_NE(key, DeviceKey{});
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  const auto lines = cap.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].target, "account");
  // The warning never carries the key.
  EXPECT_EQ(lines[0].text.find(public_key_text(key)), std::string::npos);
}

TEST(DeviceKey, PublicKeyIsX25519AndItsTextIsLowerHex) {
  // RFC 7748, section 6.1 (Alice).
  const auto pub = device_public_key(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(public_key_text(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  PublicKey all_ff;
  all_ff.fill(0xFF);
  EXPECT_EQ(public_key_text(all_ff), std::string(64, 'f'));
  // Each byte gives two digits, leading zeros included, so the text is 64 characters long whatever
  // the value.
  PublicKey zero{};
  EXPECT_EQ(public_key_text(zero), std::string(64, '0'));

  // The manager keeps the public key of the key in its folder.
  test::TempDir dir;
  // The key has to be in the folder before the manager is built, or a random one would be made
  // instead.
  std::ofstream(dir.path() / "device_key.bin", std::ios::binary)
      << key_bytes(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ManualClock clock;
  EXPECT_EQ(public_key_text(account_device_public_key(*new_account_manager(dir.path(), clock))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// White space is trimmed before the check for emptiness, so a name of blanks falls back to
// "Desktop", as do a failed lookup and a name that is not valid UTF-8.
TEST(DeviceName, TrimmedHostNameOrDesktop) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  } cases[] = {
      {" box-1 ", "box-1"},
      {"\t桌面\xE3\x80\x80", "桌面"},  // ideographic space is white space too
      {"", "Desktop"},
      {"   ", "Desktop"},
      {std::nullopt, "Desktop"},
      {"bad\xFF", "Desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_device_name(platform::FakeHostName(c.host)), c.want) << c.host.value_or("<failed>");
  }
  // Without an argument the machine's own host name is used; its value is unknown here, but the
  // fallback ensures some text.
  EXPECT_FALSE(host_device_name().empty());
}
