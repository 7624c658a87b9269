/*
 * Checks how an account record becomes account.json and is read back, and how the manager built on
 * that file keeps its state. The file tests save a record or plant raw text in a temporary folder
 * and load it; text that breaks a rule gives the same empty record as no file. The manager loads
 * the file when it is created, so those tests save first, then look through the accessors or
 * change state with write_and_save. Write failures are provoked by a non-empty directory standing
 * where account.json belongs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "account/account.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::account;
namespace fs = std::filesystem;

namespace {

// Goes around save_account_file so that malformed text can be planted. The stream is a temporary,
// closed at the end of the statement and so before the loader reads.
void write_raw(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// avatar_url is left unset to show how an absent value is written, and the name is not ASCII to
// show that it is stored as plain UTF-8 without escapes.
Persisted bound_record() {
  Persisted p;
  p.user_id = "42";
  p.device_uuid = "d-1";
  p.refresh_token = "r-1";
  p.roster = {{"d-1", "aa"}, {"phone-9", "bb"}};
  p.display_name = "小明";
  p.has_ios = true;
  return p;
}

}  // namespace

TEST(AccountFile, WrittenTextIsFixedAndPrivate) {
  test::TempDir dir;
  // Under mask 022 an ordinary new file would get mode 0644, so finding 0600 shows that the save
  // restricts the mode itself.
  const auto old_mask = ::umask(022);
  // Neither folder exists yet; saving has to create both.
  ASSERT_TRUE(save_account_file(dir.path() / "made" / "here", bound_record()));
  ::umask(old_mask);
  const auto file = dir.path() / "made" / "here" / "account.json";
  // Member order, two-space indent, null for unset values and the missing final newline are all
  // part of the format.
  EXPECT_EQ(*files::read_file(file),
            "{\n"
            "  \"user_id\": \"42\",\n"
            "  \"device_uuid\": \"d-1\",\n"
            "  \"refresh_token\": \"r-1\",\n"
            "  \"roster\": {\n"
            "    \"d-1\": \"aa\",\n"
            "    \"phone-9\": \"bb\"\n"
            "  },\n"
            "  \"display_name\": \"小明\",\n"
            "  \"avatar_url\": null,\n"
            "  \"has_ios\": true\n"
            "}");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(load_account_file(dir.path() / "made" / "here"), bound_record());

  // An empty record still writes all seven members, which matters for roster: a text without it is
  // rejected on reading.
  EXPECT_EQ(account_file_text(Persisted{}),
            "{\n  \"user_id\": null,\n  \"device_uuid\": null,\n  \"refresh_token\": null,\n  \"roster\": {},\n"
            "  \"display_name\": null,\n  \"avatar_url\": null,\n  \"has_ios\": false\n}");
}

// Reading is all or nothing. The roster must be present; has_ios may be missing, which means
// false, but not null; the remaining members may be missing or null. Unknown members are skipped
// whatever their type.
TEST(AccountFile, ReadingRules) {
  const std::string full =
      R"({"user_id":"u","device_uuid":"d","refresh_token":"r","roster":{"d":"k"},"display_name":"n",)"
      R"("avatar_url":"a","has_ios":true})";
  Persisted loaded;
  loaded.user_id = "u";
  loaded.device_uuid = "d";
  loaded.refresh_token = "r";
  loaded.roster = {{"d", "k"}};
  loaded.display_name = "n";
  loaded.avatar_url = "a";
  loaded.has_ios = true;
  Persisted without_ios = loaded;
  without_ios.has_ios = false;

  // An empty want means the whole text was rejected, not just the wrong member: in "has_ios null"
  // the valid device_uuid "d" is lost too.
  struct Case {
    std::string name, text;
    Persisted want;
  } cases[] = {
      {"complete", full, loaded},
      {"white space around", " \r\n\t" + full + "\n\n", loaded},
      {"other members of any type",
       R"({"x":[1,{"y":null}],"roster":{},"user_id":null,"z":"w","has_ios":false,"device_uuid":""})",
       Persisted{.device_uuid = ""}},
      {"no has_ios", R"({"user_id":"u","device_uuid":"d","refresh_token":"r","roster":{"d":"k"},)"
                     R"("display_name":"n","avatar_url":"a"})",
       without_ios},
      {"no roster", R"({"user_id":"u","device_uuid":"d"})", {}},
      {"has_ios null", R"({"roster":{},"device_uuid":"d","has_ios":null})", {}},
      {"user_id twice", R"({"roster":{},"user_id":"a","user_id":"b"})", {}},
      {"text after the object", full + " x", {}},
      {"byte-order mark", "\xEF\xBB\xBF" + full, {}},
      {"empty", "", {}},
      {"user_id a number", R"({"roster":{},"user_id":42,"device_uuid":"d"})", {}},
      {"a roster value not a string", R"({"roster":{"d":1},"device_uuid":"d"})", {}},
      {"an array", R"(["u","d","r",{},"n","a",true])", {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    write_raw(dir.path() / "account.json", c.text);
    log::Capture cap;
    EXPECT_EQ(load_account_file(dir.path()), c.want) << c.name;
    // Rejection is silent as well: nothing is logged, so the caller sees only a signed-out record.
    EXPECT_TRUE(cap.entries().empty()) << c.name;
    // A rejected file stays as it was.
    EXPECT_EQ(*files::read_file(dir.path() / "account.json"), c.text) << c.name;
  }
}

TEST(AccountFile, MissingFileOrFolderIsSignedOutAndCreatesNothing) {
  test::TempDir dir;
  EXPECT_EQ(load_account_file(dir.path()), Persisted{});
  EXPECT_EQ(load_account_file(dir.path() / "absent"), Persisted{});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AccountFile, AFailedSaveReportsTheErrorAndLeavesTheDirectoryInItsPlace) {
  test::TempDir dir;
  // The nested file shows that a failed save does not clear the directory to make room.
  fs::create_directories(dir.path() / "account.json" / "inside");
  write_raw(dir.path() / "account.json" / "inside" / "keep", "precious");
  auto st = save_account_file(dir.path(), bound_record());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("account.json"), std::string::npos) << st.error();
  EXPECT_EQ(*files::read_file(dir.path() / "account.json" / "inside" / "keep"), "precious");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(AccountManager, AccessorsCopyTheState) {
  ManualClock clock;
  {
    test::TempDir dir;
    auto m = new_account_manager(dir.path(), clock);
    EXPECT_EQ(account_user_id(*m), std::nullopt);
    EXPECT_EQ(account_device_uuid(*m), std::nullopt);
    // Without a file both profile fields are empty optionals, not empty strings.
    EXPECT_EQ(account_profile_fields(*m), std::pair(std::optional<std::string>(), std::optional<std::string>()));
    EXPECT_FALSE(is_account_bound(*m));
    EXPECT_FALSE(account_has_ios(*m));
    EXPECT_FALSE(fs::exists(dir.path() / "account.json"));  // loading writes nothing
  }
  {
    test::TempDir dir;
    auto record = bound_record();
    record.avatar_url = "https://a/b.png";
    ASSERT_TRUE(save_account_file(dir.path(), record));
    auto m = new_account_manager(dir.path(), clock);
    EXPECT_EQ(account_user_id(*m), "42");
    EXPECT_EQ(account_device_uuid(*m), "d-1");
    EXPECT_EQ(account_profile_fields(*m), std::pair(std::optional<std::string>("小明"),
                                                    std::optional<std::string>("https://a/b.png")));
    EXPECT_TRUE(is_account_bound(*m));
    EXPECT_TRUE(account_has_ios(*m));
    // These are the timeouts new_account_manager sets when the caller gives none.
    EXPECT_EQ(m->client().options().connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(m->client().options().request_timeout, std::chrono::seconds(15));
  }
  {
    // An empty device uuid still counts as bound.
    test::TempDir dir;
    ASSERT_TRUE(save_account_file(dir.path(), Persisted{.device_uuid = ""}));
    // Bound depends on device_uuid being present, not on its content.
    EXPECT_TRUE(is_account_bound(*new_account_manager(dir.path(), clock)));
  }
}

// The change is applied in memory first and then saved. If saving fails, the error is returned and
// the change is not rolled back, so memory can be ahead of the file.
TEST(AccountManager, WriteAndSaveKeepsTheChangeWhenTheFileCannotBeWritten) {
  ManualClock clock;
  test::TempDir dir;
  auto m = new_account_manager(dir.path(), clock);
  EXPECT_TRUE(m->write_and_save([](AccountState& s) { s.persisted.user_id = "7"; }));
  EXPECT_EQ(load_account_file(dir.path()).user_id, "7");

  fs::remove(dir.path() / "account.json");
  // The child directory keeps account.json from being replaced, which forces the save to fail.
  fs::create_directories(dir.path() / "account.json" / "x");
  auto st = m->write_and_save([](AccountState& s) { s.persisted.device_uuid = "d"; });
  EXPECT_FALSE(st);
  EXPECT_EQ(account_device_uuid(*m), "d");
  EXPECT_TRUE(fs::is_directory(dir.path() / "account.json" / "x"));
}
