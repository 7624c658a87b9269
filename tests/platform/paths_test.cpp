/*
 * Checks that the data and home folders are a fixed name joined to a known folder, which leaves a
 * bare relative name while the root is unset.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake/fake_platform.h"
#include "platform/paths.h"

using namespace nimbet;
namespace fs = std::filesystem;

TEST(Paths, FromKnownFolders) {
  platform::FakeKnownFolders f;
  EXPECT_EQ(paths::app_data_dir(f), fs::path("com.nimbet.desktop"));
  EXPECT_EQ(paths::nimbet_home_dir(f), fs::path(".nimbet"));
  f.data_root = "/d";
  f.home = "/h";
  EXPECT_EQ(paths::app_data_dir(f), fs::path("/d/com.nimbet.desktop"));
  EXPECT_EQ(paths::nimbet_home_dir(f), fs::path("/h/.nimbet"));
}
