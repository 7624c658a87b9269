/*
 * Checks how pages and local files reach the web view: embedded assets found by request path, file
 * paths turned into nimbet-file addresses and back, a scope that decides which paths resolve, and
 * the script that hands an event to the page. The pieces are tested apart from each other, and
 * only the scope test creates files.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/web_content.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::desktop;
namespace fs = std::filesystem;

namespace {

// The path is percent-decoded before the lookup, so "a%20b.css" finds "a b.css". Dot segments are
// not folded: "/assets/../index.html" is refused although index.html exists. An empty path means
// the index, but any other path needs its leading slash.
TEST(WebContent, EmbeddedFilesByPathWithTheirType) {
  const EmbeddedFile files[] = {{"index.html", "<html>"}, {"assets/app-1.js", "js"}, {"assets/a b.css", "css"},
                                {"logo.svg", "<svg/>"}, {"font.woff2", "w"}, {"data.bin", "?"}};
  struct Case {
    const char* path;
    const char* data;  // nullptr: not served
    const char* type;
  } cases[] = {
      {"/", "<html>", "text/html"},
      {"", "<html>", "text/html"},
      {"/index.html", "<html>", "text/html"},
      {"/assets/app-1.js", "js", "text/javascript"},
      {"/assets/a%20b.css", "css", "text/css"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
      {"/font.woff2", "w", "font/woff2"},
      {"/data.bin", "?", "application/octet-stream"},
      {"/missing.js", nullptr, nullptr},
      {"/assets/../index.html", nullptr, nullptr},
      {"/%zz", nullptr, nullptr},
      {"index.html", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto a = find_asset(files, c.path);
    if (!c.data) {
      EXPECT_FALSE(a.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.path;
    EXPECT_EQ(a->data, c.data);
    EXPECT_EQ(a->content_type, c.type);
  }
}

TEST(WebContent, LocalFileAddressesRoundTrip) {
  // A raw # or ? would start a fragment or a query and cut the path short, so both must be
  // escaped, while the slashes stay.
  const fs::path p = "/data/pets/dog one/sheet#1?.webp";
  const auto url = file_url(p);
  EXPECT_EQ(url, "nimbet-file://localhost/data/pets/dog%20one/sheet%231%3F.webp");
  // The parser takes only the path part, so scheme and host are cut off first.
  auto back = path_of_file_url(url.substr(std::string("nimbet-file://localhost").size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(path_of_file_url("relative/x").has_value());
  // A decoded zero byte would end the path early in C calls.
  EXPECT_FALSE(path_of_file_url("/a%00b").has_value());
  EXPECT_FALSE(path_of_file_url("/a%4").has_value());
}

TEST(WebContent, ServingNeedsTheRealFileInsideAFolder) {
  test::TempDir dir;
  LocalFileScope scope;
  scope.add_folder(dir.path() / "avatar_cache");  // created later
  std::ofstream(dir.path() / "outside.png") << "x";
  // The flag asks for an existing file: with true a missing one is refused, with false a path
  // inside the folder is enough, as b.png shows below.
  EXPECT_FALSE(scope.resolve(dir.path() / "avatar_cache" / "a.png", true).has_value());
  fs::create_directories(dir.path() / "avatar_cache");
  std::ofstream(dir.path() / "avatar_cache" / "a.png") << "a";
  EXPECT_TRUE(scope.resolve(dir.path() / "avatar_cache" / "a.png", true).has_value());
  EXPECT_FALSE(scope.resolve(dir.path() / "avatar_cache" / "b.png", true).has_value());
  EXPECT_TRUE(scope.resolve(dir.path() / "avatar_cache" / "b.png", false).has_value());
  // The name shares its leading text with the allowed folder, so a plain string prefix test would
  // wrongly let it in.
  EXPECT_FALSE(scope.resolve(dir.path() / "avatar_cache2" / "a.png", false).has_value());
  EXPECT_FALSE(scope.resolve(dir.path() / "outside.png", true).has_value());
}

TEST(WebContent, EventScriptQuotesNameAndPayload) {
  // The payload travels as a string holding JSON, so its quotes are escaped once more: a\"b
  // becomes a\\\"b. The typeof test makes the script do nothing on a page without the receiver.
  EXPECT_EQ(emit_script("state:change", R"({"detail":"a\"b</script>"})"),
            R"js((function(){var f=window.__nimbet_emit;if(typeof f==='function')f("state:change","{\"detail\":\"a\\\"b</script>\"}");})();)js");
  EXPECT_EQ(emit_script("x\");alert(1);(\"", "null"),
            R"js((function(){var f=window.__nimbet_emit;if(typeof f==='function')f("x\");alert(1);(\"","null");})();)js");
}

}  // namespace
