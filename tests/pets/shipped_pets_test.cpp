// The built-in packages checked in under resources/pet_packages.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include "fakes/temp_dir.h"
#include "pets/zip_test_util.h"
#include "pets/zededu_install.h"
#include "pets/zededu_manager.h"

namespace nimbet::pets {
namespace {

TEST(ShippedPets, EachInspectsAndItsSheetDecodesWithAlpha) {
  const fs::path dir = fs::path(NIMBET_SOURCE_DIR) / "resources" / "pet_packages";
  const std::vector<std::pair<std::string, std::string>> pets{{"blob", "Blob"}, {"sprout", "Sprout"}};
  for (const auto& [id, name] : pets) {
    // A new folder for each package, so nothing unpacked from the first can satisfy the checks on
    // the second.
    test::TempDir tmp;
    const std::string bytes = test::slurp(dir / (id + ".zip"));
    auto package = inspect_pet_package(tmp.path(), bytes);
    ASSERT_TRUE(package) << id << ": " << package.error();
    EXPECT_EQ(package->meta.id, id);
    EXPECT_EQ(package->meta.display_name, name);
    EXPECT_EQ(package->meta.author, "Nimbet");
    // With cells of 192 by 208, the 1536 by 1872 sheet checked below has 8 columns and 9 rows, as
    // many rows as there are states.
    EXPECT_EQ(package->meta.frame_width, 192u);
    EXPECT_EQ(package->meta.frame_height, 208u);
    EXPECT_EQ(package->meta.states,
              (std::vector<std::string>{"idle", "thinking", "working", "approval", "done", "error", "offline",
                                        "juggling", "compacting"}));

    ASSERT_TRUE(extract_zip(bytes, tmp.path() / "x", std::nullopt));
    EXPECT_EQ(test::tree_of(tmp.path() / "x").size(), 2u);
    const std::string sheet = test::slurp(tmp.path() / "x" / "spritesheet.webp");
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const uint8_t*>(sheet.data()), sheet.size(), &features), VP8_STATUS_OK);
    EXPECT_EQ(features.width, 1536);
    EXPECT_EQ(features.height, 1872);
    EXPECT_TRUE(features.has_alpha);
    int w = 0, h = 0;
    uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(sheet.data()), sheet.size(), &w, &h);
    ASSERT_NE(rgba, nullptr);
    // A cell past the idle row's six frames is empty; the first frame is not.
    auto alpha_in_cell = [&](int row, int col) {
      // The comparison binds before +=, so this counts pixels whose alpha, the fourth byte, is not
      // zero. A cell can reach 192 * 208 = 39936.
      int sum = 0;
      for (int y = row * 208; y < (row + 1) * 208; ++y) {
        for (int x = col * 192; x < (col + 1) * 192; ++x) sum += rgba[(y * w + x) * 4 + 3] != 0;
      }
      return sum;
    };
    // Columns count from 0, so column 6 is the seventh cell. The empty cells must have no visible
    // pixel at all.
    EXPECT_GT(alpha_in_cell(0, 0), 1000);
    EXPECT_EQ(alpha_in_cell(0, 6), 0);
    EXPECT_EQ(alpha_in_cell(3, 4), 0);
    EXPECT_GT(alpha_in_cell(8, 5), 1000);
    // The decoder allocated the buffer, so it is freed with the library's own function. The checks
    // since the null test are EXPECTs, as a failing ASSERT would return and skip this.
    WebPFree(rgba);
  }
}

}  // namespace
}  // namespace nimbet::pets
