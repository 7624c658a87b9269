// Archives written by other tools (tests/fixtures/zip, see make_fixtures.sh there) unpack to
// the files that made them, or fail with the text their manifest names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "pets/zededu_install.h"
#include "pets/zip_test_util.h"

using namespace nimbet;
namespace fs = std::filesystem;

// Walks a manifest of archives, unpacking each into its own temporary directory. A case either
// expects an error or lists the resulting tree, and may also say where pet.json should be found.
TEST(ZipFixtures, EachUnpacksAsItsManifestSays) {
  const auto manifest = nlohmann::json::parse(test::slurp(test::zip_fixture_dir() / "manifest.json"));
  // Stops a truncated manifest from passing with hardly any cases.
  ASSERT_GE(manifest["cases"].size(), 30u);
  for (const auto& c : manifest["cases"]) {
    const std::string archive = c["archive"];
    std::optional<std::string> password;
    if (c["password"].is_string()) password = c["password"].get<std::string>();
    SCOPED_TRACE(archive + " password=" + password.value_or("(none)") + " " + c.value("note", ""));
    const std::string bytes = test::slurp(test::zip_fixture_dir() / archive);
    ASSERT_FALSE(bytes.empty());

    test::TempDir dest;
    auto st = pets::extract_zip(bytes, dest.path(),
                                password ? std::optional<std::string_view>(*password) : std::nullopt);
    const std::string expect = c["expect"];
    if (expect != "ok") {
      ASSERT_FALSE(st) << "unpacked though it should fail";
      // A prefix match, so the manifest may give only the start of the error text.
      EXPECT_EQ(st.error().rfind(expect, 0), 0u) << st.error();
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    std::map<std::string, std::string> want = c["tree"];
    EXPECT_EQ(test::tree_of(dest.path()), want);

    if (c.contains("pet_json")) {
      auto found = pets::find_pet_json(dest.path());
      // A null value means that the archive unpacks but holds no pet.json; a missing key skips the
      // lookup.
      if (c["pet_json"].is_null()) {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), "No pet.json found in zip");
      } else {
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, dest.path() / c["pet_json"].get<std::string>());
      }
    }
  }
}
