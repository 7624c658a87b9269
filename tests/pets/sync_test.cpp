// The library sync against the fake account service: registering the built-in packages,
// pruning, linking and installing the account's pets, and adopting its active pet.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "pets/service_world.h"
#include "pets/zededu_builtin.h"
#include "pets/zededu_install.h"

namespace nimbet::pets {
namespace {

using test::Answer;
using test::builtin_with;
using test::make_pet;
using test::pet_page;
using test::remote_entry;
using test::ServiceWorld;
using test::SignIn;
using test::slurp;
using test::sync_with;

// The account given here decides whose pets are handled. Passing nullopt means the signed-out
// user, although the service still gets the token T.
Status sync(ServiceWorld& w, std::optional<std::string> account = "u1") {
  return test::run_awaitable(sync_pet_library(*w.mgr, w.svc(), std::move(account)));
}

std::optional<PetSyncInfo> sync_info(const fs::path& dir) {
  auto text = files::read_file(dir / "sync.json");
  // A missing file and an unreadable one both give nullopt, so a comparison with an expected
  // record fails in either case.
  if (!text) return std::nullopt;
  auto info = parse_pet_sync_info(*text);
  if (!info) return std::nullopt;
  return *info;
}

// An encrypted package of the pet `id`, as the account's storage keeps it.
std::string stored_package(const std::string& id, const std::string& password = "zp") {
  // The folder is deleted on return, but the zip's bytes have been handed back by then. The sheet
  // is plain text, which is enough for the install in these tests.
  test::TempDir src;
  test::spit(src.path() / "pet.json", test::pet_json_text(id));
  test::spit(src.path() / "spritesheet.webp", id + " sheet");
  return write_pet_zip(src.path(), password).value();
}

// ---- step 1 ----------------------------------------------------------------------------------

struct Resources {
  test::TempDir dir;
  fs::path packages = dir.path() / "pet_packages";
  void add(const std::string& file, const std::string& id) { test::spit(packages / file, test::pet_package(id)); }
  // The fingerprint is the SHA-256 of the zip file's bytes, read back from disk, so it changes
  // with any change to the package.
  std::string fingerprint(const std::string& file) const { return sha256_hex(slurp(packages / file)); }
};

TEST(RegisterBuiltinPets, EachZipPackageIsRegisteredOnceAndItsFolderMarked) {
  Resources res;
  res.add("blob.zip", "blob");
  res.add("ghost.zip", "ghost");
  res.add("gone.zip", "gone");
  // The upper-case extension is not taken for a package: the pet upper is missing from the set
  // expected below.
  res.add("A.ZIP", "upper");
  ServiceWorld w;
  w.mgr->set_pet_resource_dir(res.dir.path());
  // Removed after the resource folder is set. The package must still be registered, but no folder
  // may be made for it just to hold a sync.json.
  fs::remove_all(w.pets / "ghost");  // a package whose pet folder is missing
  // A fingerprint on the deleted list keeps its package from being sent at all.
  save_deleted_builtins(w.pets, {res.fingerprint("gone.zip")});
  // One answer for each of the two expected requests. Both give id 11, so the result does not
  // depend on which package is sent first.
  w.service.script("POST", "/pets/sync", test::synced(11));
  w.service.script("POST", "/pets/sync", test::synced(11));

  test::run_awaitable(register_builtin_pets(*w.mgr, w.svc(), "u1"));
  // A set, because the order in which the packages are registered is not part of what is checked.
  std::set<std::string> registered;
  for (const auto& r : w.service.requests()) {
    ASSERT_EQ(r.method + " " + r.target, "POST /pets/sync");
    const auto body = nlohmann::json::parse(r.body);
    registered.insert(body["pet_id"]);
    EXPECT_EQ(body["builtin"], true);
    EXPECT_EQ(body["restore"], false);
    EXPECT_TRUE(body["source_url"].is_null());
  }
  EXPECT_EQ(registered, (std::set<std::string>{"blob", "ghost"}));
  EXPECT_EQ(slurp(w.pets / "blob" / "builtin.json"), builtin_info_pretty({res.fingerprint("blob.zip")}));
  // The owner is added by the registration; the upload's own result leaves it empty.
  EXPECT_EQ(sync_info(w.pets / "blob"), (PetSyncInfo{.fingerprint = res.fingerprint("blob.zip"),
                                                     .user_pet_id = 11,
                                                     .pet_config_id = 5,
                                                     .owner_account_id = "u1"}));
  EXPECT_FALSE(fs::exists(w.pets / "ghost"));
  EXPECT_EQ(w.mgr->pet_list().at(0).sync->user_pet_id, 11);  // scanned again
}

TEST(RegisterBuiltinPets, APackageTheServiceCallsDeletedIsNotSentAgain) {
  Resources res;
  res.add("blob.zip", "blob");
  ServiceWorld w;
  w.mgr->set_pet_resource_dir(res.dir.path());
  // The 409 yields the bare text pet_deleted, which tells this refusal from other failures. The
  // fingerprint then goes on the deleted list, no sync.json is written, and the second run skips
  // the package, so the count stays at 1.
  w.service.script("POST", "/pets/sync", Answer::json(409, R"({"error":"pet_deleted"})"));
  test::run_awaitable(register_builtin_pets(*w.mgr, w.svc(), "u1"));
  EXPECT_EQ(load_deleted_builtins(w.pets), std::vector<std::string>{res.fingerprint("blob.zip")});
  EXPECT_FALSE(fs::exists(w.pets / "blob" / "sync.json"));
  test::run_awaitable(register_builtin_pets(*w.mgr, w.svc(), "u1"));
  EXPECT_EQ(w.service.requests().size(), 1u);
}

// ---- steps 2 and 3 ---------------------------------------------------------------------------

void library(const fs::path& pets) {
  // One pet for each kind of ownership: blob is a built-in and cat a plain pet of u1, dog belongs
  // to u2, own was synced without an owner, and hand was never synced.
  make_pet(pets, {.folder = "blob", .id = "blob", .builtin_json = builtin_with("BF"), .sync_json = sync_with("BF", 1, "u1")});
  make_pet(pets, {.folder = "cat", .id = "cat", .sync_json = sync_with("CF", 2, "u1")});
  make_pet(pets, {.folder = "dog", .id = "dog", .sync_json = sync_with("DF", 3, "u2")});
  make_pet(pets, {.folder = "own", .id = "own", .sync_json = sync_with("OF", 4, std::nullopt)});
  make_pet(pets, {.folder = "hand", .id = "hand"});
}

TEST(SyncPetLibrary, AFailedFetchEndsTheRunWithItsText) {
  ServiceWorld w(SignIn::WithToken, {}, library);
  w.service.script("GET", "/pets/list", Answer::json(503, "{}"));
  // Taken before the run, to show that a failed fetch changes nothing in the pets folder. Without
  // a list it is unknown which pets are gone.
  const auto before = test::stamps_of(w.pets);
  EXPECT_EQ(sync(w).error(), "获取宠物列表失败: HTTP 503 Service Unavailable");
  EXPECT_EQ(test::stamps_of(w.pets), before);
}

TEST(SyncPetLibrary, AnEmptyListRemovesTheAccountsSyncedPets) {
  struct Case {
    std::optional<std::string> account;
    std::set<std::string> left;
    std::vector<std::string> deleted;
  };
  // For u1 both blob and cat go, and blob's fingerprint BF is noted so that the built-in is not
  // registered again. For the signed-out user only own goes, and being no built-in it leaves
  // nothing on the deleted list.
  const std::vector<Case> cases{
      {"u1", {"dog", "own", "hand"}, {"BF"}},
      {std::nullopt, {"blob", "cat", "dog", "hand"}, {}},  // only pets without owner are the signed-out user's
  };
  for (const auto& c : cases) {
    ServiceWorld w(SignIn::WithToken, {}, library);
    // The page is empty and says there is no more, so the list counts as complete and whatever it
    // lacks may be removed.
    w.service.script("GET", "/pets/list", pet_page({}));
    ASSERT_TRUE(sync(w, c.account));
    const auto ids = w.listed_ids();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.left);
    // The folders are checked as well as the manager's list, since a pet dropped from memory alone
    // would be back after the next scan.
    for (const char* id : {"blob", "cat", "dog", "own", "hand"}) EXPECT_EQ(fs::exists(w.pets / id), c.left.contains(id)) << id;
    EXPECT_EQ(load_deleted_builtins(w.pets), c.deleted);
  }
}

TEST(SyncPetLibrary, AListCutShortRemovesNoPet) {
  // The account's blob is not on the list and would be removed if the list were complete, as the
  // test above shows. Here the second page brings no new pet, so the list counts as incomplete and
  // blob stays.
  ServiceWorld w(SignIn::WithToken, {}, library);
  // A service that ignores the offset: every page is the first one and says there is more.
  Answer page = pet_page({remote_entry(2, "cat", "CF")}, true);
  page.repeat = true;
  // Scripted without a query, so it answers for each offset.
  w.service.script("GET", "/pets/list", page);
  log::Capture logs;
  ASSERT_TRUE(sync(w));
  EXPECT_EQ(w.service.requests_to("GET", "/pets/list").size(), 2u);
  const auto ids = w.listed_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"blob", "cat", "dog", "own", "hand"}));
  for (const char* id : {"blob", "cat", "dog", "own", "hand"}) EXPECT_TRUE(fs::exists(w.pets / id)) << id;
  EXPECT_EQ(load_deleted_builtins(w.pets), std::vector<std::string>{});
  EXPECT_TRUE(logs.contains("[zededu] pet list incomplete; local pets not on it are kept"));
}

// ---- step 4 ----------------------------------------------------------------------------------

TEST(SyncPetLibrary, EntriesAreLinkedInstalledOrLeftByCase) {
  struct Case {
    const char* name;
    // Left empty in rows without local pets; ServiceWorld then skips the setup.
    std::function<void(const fs::path&)> local;
    // Addresses in the table are paths. The server's address is known only once the world exists,
    // so the loop below completes them.
    nlohmann::json entry;                // user pet 7
    std::vector<std::string> downloads;  // paths fetched
    std::string pet;                     // whose sync.json to read ("" none)
    std::string fingerprint;             // expected in it
  };
  const nlohmann::json with_urls{{"oss_url", "/oss/fox.zip"}, {"zip_password", "zp"}};
  // An unsynced pet with the entry's pet id is linked, even a built-in with another fingerprint. A
  // synced built-in is matched by fingerprint, whatever its id and owner: b is linked to the entry
  // named other. Another owner's plain pet is not touched, and the package is downloaded instead.
  // The oss address is preferred to the source address. Without a password the download still
  // happens, but the encrypted package is not installed.
  const std::vector<Case> cases{
      {"unsynced pet of the same id", [](auto& p) { make_pet(p, {.folder = "cat", .id = "cat"}); },
       remote_entry(7, "cat", "EF", with_urls), {}, "cat", "EF"},
      {"unsynced built-in of the same id",
       [](auto& p) { make_pet(p, {.folder = "cat", .id = "cat", .builtin_json = builtin_with("X")}); },
       remote_entry(7, "cat", "EF", with_urls), {}, "cat", "EF"},
      {"built-in synced with the package",
       [](auto& p) {
         make_pet(p, {.folder = "b", .id = "b", .builtin_json = builtin_with("F"), .sync_json = sync_with("F", 1, "u9")});
       },
       remote_entry(7, "other", "F", with_urls), {}, "b", "F"},
      {"another owner's pet with the package",
       [](auto& p) { make_pet(p, {.folder = "dog", .id = "dog", .sync_json = sync_with("F", 1, "u2")}); },
       remote_entry(7, "fox", "F", with_urls), {"/oss/fox.zip"}, "fox", "F"},
      {"built-in entry without a match", {}, remote_entry(7, "fox", "F", {{"oss_url", "/oss/fox.zip"}, {"zip_password", "zp"}, {"builtin", true}}), {}, "", ""},
      {"no address", {}, remote_entry(7, "fox", "F", {{"zip_password", "zp"}}), {}, "", ""},
      {"both addresses", {},
       remote_entry(7, "fox", "F", {{"oss_url", "/oss/fox.zip"}, {"source_url", "/src/fox.zip"}, {"zip_password", "zp"}}),
       {"/oss/fox.zip"}, "fox", "F"},
      {"only the source address", {}, remote_entry(7, "fox", "F", {{"source_url", "/src/fox.zip"}, {"zip_password", "zp"}}),
       {"/src/fox.zip"}, "fox", "F"},
      {"no password", {}, remote_entry(7, "fox", "F", {{"oss_url", "/oss/fox.zip"}}), {"/oss/fox.zip"}, "", ""},
  };
  // Copied, not referenced, because the addresses in its entry are rewritten for this world.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w(SignIn::WithToken, {}, c.local);
    for (const char* key : {"oss_url", "source_url"}) {
      if (c.entry.contains(key)) c.entry[key] = w.service.url(c.entry[key].get<std::string>());
    }
    w.service.script("GET", "/pets/list", pet_page({c.entry}));
    // Each row that downloads expects the pet fox, so one package serves them all.
    for (const auto& path : c.downloads) w.service.script("GET", path, Answer::text(200, stored_package("fox")));
    ASSERT_TRUE(sync(w));
    std::vector<std::string> fetched;
    for (const auto& r : w.service.requests()) {
      if (r.path() != "/pets/list") fetched.push_back(r.path());
    }
    // Linked rows expect an empty list here: joining an entry to a local pet must not fetch its
    // package.
    EXPECT_EQ(fetched, c.downloads);
    if (c.pet.empty()) {
      EXPECT_FALSE(fs::exists(w.pets / "fox"));
      continue;
    }
    auto text = [&](const char* key) {
      return c.entry.contains(key) ? std::optional(c.entry[key].get<std::string>()) : std::nullopt;
    };
    // The record comes from the entry, with 107 = 100 + 7 as config id, and the owner from the
    // account. Linking therefore replaces an earlier record, such as user pet 1 of u9.
    const PetSyncInfo want{.fingerprint = c.fingerprint,
                           .user_pet_id = 7,
                           .pet_config_id = 107,
                           .source_url = text("source_url"),
                           .oss_url = text("oss_url"),
                           .zip_password = "zp",
                           .owner_account_id = "u1"};
    EXPECT_EQ(sync_info(w.pets / c.pet), want);
    // The list in memory must agree with the file, or the next command would work with the old
    // record.
    for (const auto& p : w.mgr->pet_list()) {
      if (p.meta.id == c.pet) {
        EXPECT_EQ(p.sync, want);
      }
    }
  }
}

TEST(SyncPetLibrary, AFailedEntryDoesNotStopTheNext) {
  ServiceWorld w;
  // The first address has no scripted answer and gives a 404. The second package is encrypted with
  // another password than its entry names. Both fail on their own, and the third must still be
  // installed.
  w.service.script("GET", "/pets/list",
                   pet_page({remote_entry(1, "a", "A", {{"oss_url", w.service.url("/oss/missing.zip")}, {"zip_password", "zp"}}),
                             remote_entry(2, "b", "B", {{"oss_url", w.service.url("/oss/bad.zip")}, {"zip_password", "zp"}}),
                             remote_entry(3, "fox", "F", {{"oss_url", w.service.url("/oss/fox.zip")}, {"zip_password", "zp"}}),
                             remote_entry(4, "fox", "F", {{"oss_url", w.service.url("/oss/again.zip")}, {"zip_password", "zp"}})}));
  w.service.script("GET", "/oss/bad.zip", Answer::text(200, stored_package("b", "wrong")));
  w.service.script("GET", "/oss/fox.zip", Answer::text(200, stored_package("fox")));
  ASSERT_TRUE(sync(w));
  EXPECT_EQ(w.listed_ids(), std::vector<std::string>{"fox"});
  // The fourth entry matches the pet the third one installed: linked, not downloaded.
  EXPECT_TRUE(w.service.requests_to("GET", "/oss/again.zip").empty());
  // The later entry wins: the link replaces the 3 written by the install with 4.
  EXPECT_EQ(sync_info(w.pets / "fox")->user_pet_id, 4);
  // The package that could not be decrypted must not leave its temporary folder behind.
  EXPECT_FALSE(fs::exists(w.pets / ".tmp_extract"));
}

// ---- step 5 ----------------------------------------------------------------------------------

TEST(SyncPetLibrary, TheAccountsActivePetIsAdopted) {
  struct Case {
    std::optional<std::string> account;
    std::optional<int64_t> active;
    std::string want;  // the active file's id afterwards
  };
  // For u1, id 1 is adopted because blob is a built-in, although its record names u9, and id 2
  // because cat is u1's own. Id 3 belongs to u2, 99 matches no pet, and nullopt names none, so the
  // choice stays. For the signed-out user the built-in is adopted, but own, number 4, is not.
  const std::vector<Case> cases{
      {"u1", 1, "blob"},  {"u1", 2, "cat"}, {"u1", 3, "keep"}, {"u1", 99, "keep"}, {"u1", std::nullopt, "keep"},
      {std::nullopt, 1, "blob"}, {std::nullopt, 4, "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active.value_or(-1));
    auto local = [](const fs::path& p) {
      make_pet(p, {.folder = "blob", .id = "blob", .builtin_json = builtin_with("BF"), .sync_json = sync_with("BF", 1, "u9")});
      make_pet(p, {.folder = "cat", .id = "cat", .sync_json = sync_with("CF", 2, "u1")});
      make_pet(p, {.folder = "dog", .id = "dog", .sync_json = sync_with("DF", 3, "u2")});
      make_pet(p, {.folder = "own", .id = "own", .sync_json = sync_with("OF", 4, std::nullopt)});
    };
    ServiceWorld w(SignIn::WithToken, {}, local);
    // No pet has the id keep, so an unchanged value can only be the one saved here. The active pet
    // is stored per account, and so the same account is used for saving and loading.
    ASSERT_TRUE(save_active_pet(w.pets, c.account, "keep"));
    std::vector<nlohmann::json> listed;
    // All four pets are listed so that none is pruned before the last step. The entries have no
    // address, so nothing is downloaded.
    for (auto [id, fp, n] : {std::tuple{"blob", "BF", 1}, {"cat", "CF", 2}, {"dog", "DF", 3}, {"own", "OF", 4}}) {
      listed.push_back(remote_entry(n, id, fp));
    }
    w.service.script("GET", "/pets/list", pet_page(listed, false, c.active));
    ASSERT_TRUE(sync(w, c.account));
    EXPECT_EQ(load_active_pet_id(w.pets, c.account), c.want);
    if (c.want != "keep") {
      // Compared as text, so the two-space indent and the missing newline at the end are part of
      // the format.
      EXPECT_EQ(slurp(active_pet_file(w.pets, c.account)), "{\n  \"id\": \"" + c.want + "\"\n}");
    }
  }
}

}  // namespace
}  // namespace nimbet::pets
