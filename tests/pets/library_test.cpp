// The pets folder: built-in refresh, scan, package inspection, markers and the deleted list,
// the active-pet files, visibility, lookups, removal and the merge with the account's list.
#include <gtest/gtest.h>

#include <set>

#include "fakes/temp_dir.h"
#include "pets/pet_fixture.h"
#include "pets/zededu_active.h"
#include "pets/zededu_builtin.h"
#include "pets/zededu_manager.h"

namespace nimbet::pets {
namespace {

using test::builtin_with;
using test::make_pet;
using test::pet_package;
using test::PetDir;
using test::RawEntry;
using test::slurp;
using test::spit;
using test::stamp;
using test::stamps_of;
using test::sync_with;

// Keeps the order of the list and takes the id from pet.json, which may differ from the folder's
// name.
std::vector<std::string> ids_of(const std::vector<InstalledPet>& pets) {
  std::vector<std::string> out;
  for (const auto& p : pets) out.push_back(p.meta.id);
  return out;
}

// For results whose order follows the directory listing. A set hides duplicates, so a test that
// cares about them has to check the size too.
std::set<std::string> sorted_ids(const std::vector<InstalledPet>& pets) {
  auto v = ids_of(pets);
  return {v.begin(), v.end()};
}

// Names of the direct entries, loose files included, so a comparison with it also catches leftover
// temporary folders.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A data folder with a resource folder beside it holding pet_packages.
struct Library {
  // Has to stay the first member: members are initialised in the order of declaration, and the
  // paths below are built from tmp.path().
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path pets = data / "pets";
  fs::path resource = tmp.path() / "res";
  fs::path packages = resource / "pet_packages";

  // Both folders exist from the start, so a test that needs one missing has to remove it or name
  // another path.
  Library() {
    fs::create_directories(pets);
    fs::create_directories(packages);
  }
  // Adds a package or overwrites one of the same name. The pets folder changes only at the next
  // refresh.
  void ship(const std::string& file, const std::string& bytes) { spit(packages / file, bytes); }
  // One pass over the shipped packages with no fallback folder and no manager, so the tests can
  // look at the files alone.
  void refresh() { ensure_builtin_pets(pets, resource, std::nullopt); }
  std::string builtin_json(const std::string& id) { return slurp(pets / id / "builtin.json"); }
};

// ---- built-in pets --------------------------------------------------------------------------

TEST(BuiltinPets, FirstStartInstallsCopiesAndSecondStartChangesNothing) {
  Library lib;
  // The two additional entries must not reach the pet's folder.
  const std::string blob = pet_package("blob", {{.name = "extra.txt", .data = "x"}, {.name = "more/pic.png", .data = "p"}});
  const std::string sprout = pet_package("sprout", {}, "SPROUT-SHEET");
  lib.ship("blob.zip", blob);
  lib.ship("sprout.zip", sprout);
  fs::remove_all(lib.pets);  // no pets folder yet
  // The manager gets the data folder and works in the pets folder below it. Setting the resource
  // folder is what installs the built-in pets and fills the list.
  auto mgr = new_zededu_manager(lib.data);
  mgr->set_pet_resource_dir(lib.resource);

  EXPECT_EQ(sorted_ids(mgr->pet_list()), (std::set<std::string>{"blob", "sprout"}));
  EXPECT_EQ(entries_of(lib.pets / "blob"), (std::set<std::string>{"pet.json", "spritesheet.webp", "builtin.json"}));
  EXPECT_EQ(slurp(lib.pets / "sprout" / "spritesheet.webp"), "SPROUT-SHEET");
  // pet.json is copied byte for byte, not written anew from the parsed values.
  EXPECT_EQ(slurp(lib.pets / "sprout" / "pet.json"), test::pet_json_text("sprout"));
  // The fingerprint is the SHA-256 of the whole zip, so any change to the package counts as a new
  // one. The file is indented by two spaces and has no newline at the end.
  EXPECT_EQ(lib.builtin_json("blob"), "{\n  \"fingerprint\": \"" + test::sha256_hex(blob) + "\"\n}");
  EXPECT_FALSE(fs::exists(lib.pets / kTmpInspect));
  EXPECT_FALSE(fs::exists(lib.pets / kTmpBuiltinExtract));

  // On the second start the fingerprints match and the files are in place, so nothing may be
  // rewritten, not even with equal content.
  const auto before = stamps_of(lib.pets);
  auto again = new_zededu_manager(lib.data);
  again->set_pet_resource_dir(lib.resource);
  EXPECT_EQ(stamps_of(lib.pets), before);
}

// One refresh has to deal with a changed package, a damaged folder, a package that is gone and
// several unusable ones. A bad package is passed over without stopping the others.
TEST(BuiltinPets, RefreshReinstallsSkipsAndPrunes) {
  Library lib;
  lib.ship("blob.zip", pet_package("blob"));
  // The file is called sheetless.zip but its id is "sprout": the pet's folder follows the id
  // inside, not the name of the zip.
  lib.ship("sheetless.zip", pet_package("sprout"));
  lib.ship("gone.zip", pet_package("gone"));
  lib.refresh();
  // Makes sure "gone" was really installed as built-in, since its absence at the end would
  // otherwise prove nothing.
  ASSERT_TRUE(fs::exists(lib.pets / "gone" / "builtin.json"));

  const std::string blob2 = pet_package("blob", {}, "NEW SHEET");
  lib.ship("blob.zip", blob2);                                   // replaced, same id
  // The sprout package keeps its fingerprint, so only the missing sheet can be the reason to
  // install it again.
  fs::remove(lib.pets / "sprout" / "spritesheet.webp");          // deleted by hand
  fs::remove(lib.packages / "gone.zip");                         // no longer ships
  lib.ship("upper.ZIP", pet_package("upper"));                   // not a package
  // Bit 0 of a zip entry's flags marks it as encrypted. A refresh has no password to offer, so the
  // package is skipped.
  lib.ship("secret.zip", test::raw_zip({{.name = "pet.json", .data = test::pet_json_text("secret"), .flags = 1},
                                        {.name = "spritesheet.webp", .data = "S", .flags = 1}}));
  // Each of these ids goes into a package of its own, bad0.zip to bad3.zip, and none may become a
  // folder.
  const std::vector<std::string> bad_ids{"..", "a/b", "x:y", ""};
  for (std::size_t i = 0; i < bad_ids.size(); ++i) lib.ship("bad" + std::to_string(i) + ".zip", pet_package(bad_ids[i]));
  make_pet(lib.pets, {.folder = "mine", .id = "mine"});  // no builtin.json: never pruned
  lib.refresh();

  EXPECT_EQ(slurp(lib.pets / "blob" / "spritesheet.webp"), "NEW SHEET");
  EXPECT_EQ(lib.builtin_json("blob"), builtin_info_pretty({test::sha256_hex(blob2)}));
  EXPECT_TRUE(fs::exists(lib.pets / "sprout" / "spritesheet.webp"));
  // An exact comparison: "gone" was pruned, "mine" stayed, and neither the skipped packages nor a
  // temporary folder left anything.
  EXPECT_EQ(entries_of(lib.pets), (std::set<std::string>{"blob", "sprout", "mine"}));
}

// The deleted list works by fingerprint and wins over a package that still ships: the refresh
// removes the folder and later ones do not bring it back. It touches only folders that carry a
// builtin.json.
TEST(BuiltinPets, DeletedFingerprintRemovesMarkedFolderAndKeepsItsIdSeen) {
  Library lib;
  const std::string blob = pet_package("blob");
  lib.ship("blob.zip", blob);
  lib.refresh();
  mark_builtin_deleted(lib.pets, test::sha256_hex(blob));
  lib.refresh();
  EXPECT_FALSE(fs::exists(lib.pets / "blob"));
  lib.refresh();  // still not installed
  EXPECT_FALSE(fs::exists(lib.pets / "blob"));

  // Same id, but a folder the user made: not built-in, so left alone.
  make_pet(lib.pets, {.folder = "blob", .id = "blob"});
  // The same package still ships under the id "blob", so this also shows that a refresh does not
  // install over the user's folder.
  lib.refresh();
  EXPECT_TRUE(fs::exists(lib.pets / "blob" / "pet.json"));
}

// Separates "no packages" from "packages cannot be read". Only a folder that could be listed is
// proof that a pet no longer ships; without that rule an unreachable resource folder would wipe
// the built-in pets.
TEST(BuiltinPets, PruningNeedsAListableFolder) {
  Library lib;
  lib.ship("blob.zip", pet_package("blob"));
  lib.refresh();
  // Marked as built-in with no package behind it, so an ordinary refresh would remove it.
  make_pet(lib.pets, {.folder = "other", .id = "other", .builtin_json = builtin_with("f")});

  // Neither the resource folder nor a fallback can be listed: nothing goes.
  ensure_builtin_pets(lib.pets, lib.tmp.path() / "nowhere", lib.tmp.path() / "nowhere2");
  EXPECT_EQ(entries_of(lib.pets), (std::set<std::string>{"blob", "other"}));

  // An empty package folder: every built-in folder goes.
  fs::remove(lib.packages / "blob.zip");
  // The package folder is now empty but can be listed, so both marked folders go.
  lib.refresh();
  EXPECT_TRUE(entries_of(lib.pets).empty());
}

// The resource folder comes before the fallback, and a missing one is left out.
TEST(BuiltinPets, PackageFoldersResourceThenFallbackOnce) {
  EXPECT_EQ(pet_package_dirs(fs::path("/r"), fs::path("/f")),
            (std::vector<fs::path>{"/r/pet_packages", "/f/pet_packages"}));
  // The paths are compared in normalised form: /r/. is the same folder as /r, so its packages are
  // not gone through twice.
  EXPECT_EQ(pet_package_dirs(fs::path("/r"), fs::path("/r/.")), (std::vector<fs::path>{"/r/pet_packages"}));
  EXPECT_EQ(pet_package_dirs(std::nullopt, fs::path("/f")), (std::vector<fs::path>{"/f/pet_packages"}));
}

// Follows a package through inspection, which needs only a readable pet.json, and then through
// installation, which needs the sheet as well. Failures in either must remove the temporary
// folder.
TEST(BuiltinPets, PackageErrorsAndTemporaryFolders) {
  Library lib;
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Errors are compared by their start, because the text after "Invalid zip: " comes from the zip
  // reader.
  const std::vector<Case> cases{
      {test::raw_zip({{.name = "readme", .data = "x"}}), "No pet.json found in zip"},
      {test::raw_zip({{.name = "pet.json", .data = "{\"id\":\"x\"}"}}), "Parse pet.json failed: missing field `displayName`"},
      {"not a zip", "Invalid zip: "},
  };
  for (const auto& c : cases) {
    auto r = inspect_pet_package(lib.pets, c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(fs::exists(lib.pets / kTmpInspect));
  }
  // Has no sheet on purpose: the same bytes pass the inspection and fail the installation. The
  // pet.json in a sub-folder is found as well.
  const std::string ok = test::raw_zip({{.name = "inner/pet.json", .data = test::pet_json_text("in")}});
  auto inspected = inspect_pet_package(lib.pets, ok);
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(inspected->meta.id, "in");
  EXPECT_EQ(inspected->fingerprint, test::sha256_hex(ok));
  EXPECT_FALSE(fs::exists(lib.pets / kTmpInspect));

  // Meta and fingerprint are handed over from the inspection, so the install does not depend on a
  // second look at pet.json.
  auto missing = install_builtin_package(lib.pets, ok, inspected->meta, inspected->fingerprint);
  EXPECT_EQ(missing.error(), "Missing spritesheet.webp in built-in package");
  EXPECT_FALSE(fs::exists(lib.pets / kTmpBuiltinExtract));
  EXPECT_FALSE(fs::exists(lib.pets / "in"));

  // A sheet named outside the package root never leaves it.
  PetMeta climbing = inspected->meta;
  // The meta is altered after the inspection to reach the installer's own check. A climbing path
  // is reported like an absent sheet, whereas an install from a link calls it an invalid path.
  climbing.spritesheet_path = "../../../x.webp";
  EXPECT_EQ(install_builtin_package(lib.pets, ok, climbing, "f").error(), "Missing ../../../x.webp in built-in package");

  // The pets folder is a regular file: no temporary folder can be made.
  spit(lib.tmp.path() / "file", "x");
  // A folder cannot be created below a regular file, which makes this failure happen without
  // depending on permissions.
  auto r = inspect_pet_package(lib.tmp.path() / "file", ok);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Create temp dir failed: ")) << r.error();
}

// ---- scan -----------------------------------------------------------------------------------

TEST(PetScan, ListsByPetJsonAndSkipsWhatCannotBeShown) {
  Library lib;
  // The folder's name and the id differ: the list goes by the id, while path keeps the real
  // folder.
  make_pet(lib.pets, {.folder = "folder-a", .id = "alpha"});
  // For builtin.json its presence is enough, so unreadable content still means built-in. A broken
  // sync.json only costs the pet its sync info; the pet stays listed.
  make_pet(lib.pets, {.folder = "b", .id = "beta", .builtin_json = "not json", .sync_json = "{broken"});
  make_pet(lib.pets, {.folder = "c", .id = "gamma", .sync_json = sync_with("f", 3, "u1")});
  make_pet(lib.pets, {.folder = "nosheet", .id = "nosheet", .sheet = false});
  // The sheet is present, so the unreadable pet.json is the only reason to skip this folder.
  spit(lib.pets / "unreadable" / "pet.json", "{");
  spit(lib.pets / "unreadable" / "spritesheet.webp", "S");
  // The ids cannot serve as folder names, so the folders are named from length and first
  // character: "bad2.", "bad3a" and "bad3x".
  for (const std::string bad : {"..", "a/b", "x:y"}) {
    const std::string folder = "bad" + std::to_string(bad.size()) + bad.substr(0, 1);
    make_pet(lib.pets, {.folder = folder, .id = bad});
  }
  // The lengths 9, 7 and 8 give separate folders and ids, from sheet9 with id s9 to sheet8 with id
  // s8.
  for (const std::string sheet : {"../x.webp", "/x.webp", "C:x.webp"}) {
    const fs::path dir = lib.pets / ("sheet" + std::to_string(sheet.size()));
    spit(dir / "pet.json", test::pet_json_text("s" + std::to_string(sheet.size()), {{"spritesheetPath", sheet}}));
    // A sheet file does lie in each folder, so the pets are skipped because of the path that
    // pet.json names.
    spit(dir / "x.webp", "S");
  }
  // This is the file that ../x.webp would reach from a pet's folder. Without it that pet would be
  // skipped merely for a missing sheet.
  spit(lib.pets / "x.webp", "S");
  spit(lib.pets / "deleted_builtin_pets.json", "[]");

  const auto pets = scan_installed_pets(lib.pets);
  EXPECT_EQ(sorted_ids(pets), (std::set<std::string>{"alpha", "beta", "gamma"}));
  // Looks each pet up by id, because the order of a scan follows the directory.
  for (const auto& p : pets) {
    if (p.meta.id == "alpha") {
      EXPECT_EQ(p.path, lib.pets / "folder-a");
      EXPECT_FALSE(p.builtin);
    }
    if (p.meta.id == "beta") {
      EXPECT_TRUE(p.builtin);
      EXPECT_FALSE(p.sync);
    }
    if (p.meta.id == "gamma") {
      ASSERT_TRUE(p.sync);
      EXPECT_EQ(p.sync->user_pet_id, 3);
    }
    EXPECT_TRUE(p.installed);
  }
  // A missing pets folder gives an empty list instead of an exception.
  EXPECT_TRUE(scan_installed_pets(lib.tmp.path() / "missing").empty());
}

// ---- deleted list and marker files ----------------------------------------------------------

TEST(DeletedList, MarksOnceUnmarksOnlyWhatIsThereAndReadsBadFilesAsEmpty) {
  Library lib;
  const fs::path file = lib.pets / "deleted_builtin_pets.json";
  // Marking "f1" a second time neither adds it again nor moves it: the list keeps the order of the
  // first marks.
  mark_builtin_deleted(lib.pets, "f1");
  mark_builtin_deleted(lib.pets, "f2");
  mark_builtin_deleted(lib.pets, "f1");
  EXPECT_EQ(slurp(file), "[\n  \"f1\",\n  \"f2\"\n]");

  // Removing a fingerprint that is not listed must not rewrite the file, which the unchanged stamp
  // shows.
  const auto before = stamp(file);
  unmark_builtin_deleted(lib.pets, "f3");
  EXPECT_EQ(stamp(file), before);
  unmark_builtin_deleted(lib.pets, "f1");
  EXPECT_EQ(load_deleted_builtins(lib.pets), (std::vector<std::string>{"f2"}));

  // One entry that is not a string makes the whole list count as empty; "a" is not rescued. The
  // next mark then writes a new list holding only its own fingerprint.
  spit(file, "[\"a\", 5]");
  EXPECT_TRUE(load_deleted_builtins(lib.pets).empty());
  mark_builtin_deleted(lib.pets, "f9");
  EXPECT_EQ(slurp(file), "[\n  \"f9\"\n]");
}

TEST(DeletedList, WritesIntoMissingFoldersFailOrAreIgnoredAndCreateNothing) {
  Library lib;
  // The pet's folder has to exist already: the write reports an error and does not create it. The
  // built-in marker and the deleted list further down also create nothing, but their failure is
  // ignored.
  auto st = write_sync_info(lib.pets, "nofolder", PetSyncInfo{.fingerprint = "f", .user_pet_id = 1, .pet_config_id = 2});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Write sync.json failed: ")) << st.error();
  write_builtin_info(lib.pets, "nofolder", "f");
  EXPECT_FALSE(fs::exists(lib.pets / "nofolder"));
  mark_builtin_deleted(lib.pets / "missing", "f");
  EXPECT_FALSE(fs::exists(lib.pets / "missing"));
  // Joined to the pets folder, ".." would be the data folder, which exists. The call thus fails
  // because of the name and not for want of a folder.
  EXPECT_FALSE(write_sync_info(lib.pets, "..", PetSyncInfo{}));

  make_pet(lib.pets, {.folder = "p", .id = "p"});
  // An unknown fingerprint is written as an explicit null; the key is not left out.
  write_builtin_info(lib.pets, "p", std::nullopt);
  EXPECT_EQ(slurp(lib.pets / "p" / "builtin.json"), "{\n  \"fingerprint\": null\n}");
}

// ---- active pet -----------------------------------------------------------------------------

TEST(ActivePet, FileNamePerAccount) {
  const fs::path pets = "/p";
  // The account is trimmed, U+3000 included, and a blank one counts as none. ASCII letters, digits
  // and "-" are kept and other characters become one "_" each, counted by character and not by
  // byte: 张三7 turns into __7, although its first two characters take six bytes in UTF-8. Both a@b
  // and a.b give active_pet_a_b.json.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "active_pet.json"},
      {"   ", "active_pet.json"},
      {"u1", "active_pet_u1.json"},
      {" u1 ", "active_pet_u1.json"},
      {"\u3000u1", "active_pet_u1.json"},
      {"a@b.c", "active_pet_a_b_c.json"},
      {"张三7", "active_pet___7.json"},
      {"a@b", "active_pet_a_b.json"},
      {"a.b", "active_pet_a_b.json"},
      {"Ab-9", "active_pet_Ab-9.json"},
  };
  for (const auto& [account, name] : cases) {
    EXPECT_EQ(active_pet_file(pets, account), pets / name) << account.value_or("<none>");
  }
}

TEST(ActivePet, ReadsOnlyAStringIdAndKeepsAccountsApart) {
  Library lib;
  EXPECT_EQ(load_active_pet_id(lib.pets, std::nullopt), "");
  // An id that is a number, a document that is no object, broken JSON and invalid UTF-8 (the byte
  // 0xff) are all treated like a missing file, without an exception.
  for (const char* bad : {"{\"id\":5}", "[\"x\"]", "not json", "{\"id\":\"\xff\"}"}) {
    spit(lib.pets / "active_pet.json", bad);
    EXPECT_EQ(load_active_pet_id(lib.pets, std::nullopt), "") << bad;
  }
  // Unknown keys next to the id do not get in the way.
  spit(lib.pets / "active_pet.json", "{\"id\":\"x\",\"other\":1}");
  EXPECT_EQ(load_active_pet_id(lib.pets, std::nullopt), "x");

  ASSERT_TRUE(save_active_pet(lib.pets, std::nullopt, "blob"));
  EXPECT_EQ(slurp(lib.pets / "active_pet.json"), "{\n  \"id\": \"blob\"\n}");
  // The stamps are taken around each save to show that writing one account's file leaves the
  // other's untouched, in both directions.
  const auto signed_out = stamp(lib.pets / "active_pet.json");
  ASSERT_TRUE(save_active_pet(lib.pets, "u1", "sprout"));
  EXPECT_EQ(stamp(lib.pets / "active_pet.json"), signed_out);
  // Loading trims the account just as saving does, so " u1" finds the file of "u1".
  EXPECT_EQ(load_active_pet_id(lib.pets, " u1"), "sprout");
  const auto account = stamp(lib.pets / "active_pet_u1.json");
  ASSERT_TRUE(save_active_pet(lib.pets, std::nullopt, ""));
  EXPECT_EQ(load_active_pet_id(lib.pets, std::nullopt), "");
  EXPECT_EQ(stamp(lib.pets / "active_pet_u1.json"), account);

  // Saving reports the missing folder and does not create it.
  auto st = save_active_pet(lib.pets / "missing", std::nullopt, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Write active_pet.json failed: ")) << st.error();
  EXPECT_FALSE(fs::exists(lib.pets / "missing"));
}

// ---- visibility and lookups -----------------------------------------------------------------

TEST(Visibility, BuiltInByDeletedListOthersByExactOwner) {
  // A built-in pet is shown to everyone unless its fingerprint is on the deleted list. Any other
  // pet is shown only to the account named as owner in its sync info, so "s-none" and "plain"
  // appear to nobody.
  Library lib;
  mark_builtin_deleted(lib.pets, "DEL");
  make_pet(lib.pets, {.folder = "b-ok", .id = "b-ok", .builtin_json = builtin_with("OK")});
  make_pet(lib.pets, {.folder = "b-del", .id = "b-del", .builtin_json = builtin_with("DEL")});
  // This builtin.json holds no fingerprint, so the one from sync.json is used. It is "DEL", which
  // hides the pet even from its owner u1.
  make_pet(lib.pets, {.folder = "b-sync-del", .id = "b-sync-del", .builtin_json = "{}", .sync_json = sync_with("DEL", 1, "u1")});
  // With no fingerprint in either file there is nothing to find on the deleted list, so the pet
  // stays visible.
  make_pet(lib.pets, {.folder = "b-none", .id = "b-none", .builtin_json = "{}"});
  make_pet(lib.pets, {.folder = "s-u1", .id = "s-u1", .sync_json = sync_with("S", 2, "u1")});
  make_pet(lib.pets, {.folder = "s-none", .id = "s-none", .sync_json = sync_with("S", 3, std::nullopt)});
  make_pet(lib.pets, {.folder = "plain", .id = "plain"});
  ZededuManager mgr(lib.pets);
  reload_installed_pets(mgr);
  // The list itself holds the hidden pets too; the filter is applied when the visible ones are
  // asked for.
  ASSERT_EQ(mgr.pet_list().size(), 7u);

  const std::set<std::string> everyone{"b-ok", "b-none"};
  EXPECT_EQ(sorted_ids(visible_pets(mgr, std::nullopt)), everyone);
  EXPECT_EQ(sorted_ids(visible_pets(mgr, "u2")), everyone);
  // The owner is compared exactly. The blank is not trimmed here, unlike in the name of the
  // active-pet file, so " u1" sees no more than a stranger.
  EXPECT_EQ(sorted_ids(visible_pets(mgr, " u1")), everyone);
  EXPECT_EQ(sorted_ids(visible_pets(mgr, "u1")), (std::set<std::string>{"b-ok", "b-none", "s-u1"}));

  // Order is the list's.
  auto list = ids_of(mgr.pet_list());
  // Reduces the full list to the expected ids in their own order, so the comparison holds whatever
  // order the directory gave.
  std::erase_if(list, [&](const std::string& id) { return id != "b-ok" && id != "b-none" && id != "s-u1"; });
  EXPECT_EQ(ids_of(visible_pets(mgr, "u1")), list);
}

TEST(Lookups, FirstOfWholeListAndSheetThatStillExists) {
  Library lib;
  make_pet(lib.pets, {.folder = "x", .id = "x", .sync_json = sync_with("S", 2, "someone")});
  // The sheet lies in a sub-folder named by pet.json, so the lookup has to join that relative path
  // to the pet's folder.
  spit(lib.pets / "y" / "pet.json", test::pet_json_text("y", {{"spritesheetPath", "art/s.webp"}}));
  spit(lib.pets / "y" / "art" / "s.webp", "S");
  ZededuManager mgr(lib.pets);
  reload_installed_pets(mgr);

  auto x = find_installed_pet(mgr, "x");
  ASSERT_TRUE(x);  // unfiltered: nobody signed out sees it
  EXPECT_EQ(x->path, lib.pets / "x");
  EXPECT_FALSE(find_installed_pet(mgr, "z"));
  EXPECT_EQ(spritesheet_path_of(mgr, "y"), lib.pets / "y" / "art/s.webp");
  EXPECT_EQ(spritesheet_path_of(mgr, "x"), lib.pets / "x" / "spritesheet.webp");
  // The sheet's existence is checked on disk at the time of the call, while the pet is still found
  // because the list in memory has not changed.
  fs::remove(lib.pets / "x" / "spritesheet.webp");
  EXPECT_FALSE(spritesheet_path_of(mgr, "x"));
  EXPECT_TRUE(find_installed_pet(mgr, "x"));
  EXPECT_FALSE(spritesheet_path_of(mgr, "z"));
}

// ---- removal --------------------------------------------------------------------------------

TEST(RemovePet, BuiltInFingerprintListedOnceAndNotReinstalled) {
  // Removing a built-in pet puts its fingerprint on the deleted list, since the package still
  // ships and the next start would otherwise install it again.
  Library lib;
  const std::string blob = pet_package("blob");
  lib.ship("blob.zip", blob);
  lib.ship("sprout.zip", pet_package("sprout"));
  auto mgr = new_zededu_manager(lib.data);
  mgr->set_pet_resource_dir(lib.resource);
  mark_builtin_deleted(lib.pets, test::sha256_hex(blob));  // already listed: not added twice
  ASSERT_TRUE(remove_installed_pet(*mgr, "blob"));
  EXPECT_EQ(load_deleted_builtins(lib.pets), (std::vector<std::string>{test::sha256_hex(blob)}));
  EXPECT_FALSE(fs::exists(lib.pets / "blob"));
  EXPECT_EQ(ids_of(mgr->pet_list()), (std::vector<std::string>{"sprout"}));
  // Stands for the next start: the package is there, but its fingerprint is listed.
  mgr->set_pet_resource_dir(lib.resource);
  EXPECT_FALSE(fs::exists(lib.pets / "blob"));

  // Without any fingerprint nothing is recorded, and the next start brings it back.
  write_builtin_info(lib.pets, "sprout", std::nullopt);
  // Scans again so that the list agrees with the marker just rewritten.
  reload_installed_pets(*mgr);
  ASSERT_TRUE(remove_installed_pet(*mgr, "sprout"));
  // The single entry is still the one for "blob"; nothing was added for "sprout".
  EXPECT_EQ(load_deleted_builtins(lib.pets).size(), 1u);
  mgr->set_pet_resource_dir(lib.resource);
  EXPECT_TRUE(find_installed_pet(*mgr, "sprout"));
}

TEST(RemovePet, SyncedPetGoneFolderAndFailingRemover) {
  Library lib;
  make_pet(lib.pets, {.folder = "s", .id = "s", .sync_json = sync_with("SF", 2, "u1")});
  make_pet(lib.pets, {.folder = "gone", .id = "gone"});
  make_pet(lib.pets, {.folder = "stuck", .id = "stuck", .builtin_json = builtin_with("STUCK")});
  ManagerOptions options;
  // Only the folder "stuck" fails; the others go through the real remover, so one manager serves
  // for both outcomes.
  options.remover = [&](const fs::path& dir) -> std::error_code {
    if (dir.filename() == "stuck") return std::make_error_code(std::errc::device_or_resource_busy);
    return remove_folder(dir);
  };
  ZededuManager mgr(lib.pets, options);
  reload_installed_pets(mgr);

  ASSERT_TRUE(remove_installed_pet(mgr, "s"));
  // The pet had the fingerprint "SF" but was not built-in, and only built-in pets are recorded as
  // deleted.
  EXPECT_TRUE(load_deleted_builtins(lib.pets).empty());

  // The folder vanishes behind the manager's back. Removal still counts as done and drops the
  // entry from the list.
  fs::remove_all(lib.pets / "gone");
  ASSERT_TRUE(remove_installed_pet(mgr, "gone"));
  EXPECT_FALSE(find_installed_pet(mgr, "gone"));

  auto st = remove_installed_pet(mgr, "stuck");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Remove failed: ")) << st.error();
  // The fingerprint is recorded even though the folder could not be removed, and the pet stays in
  // the list.
  EXPECT_EQ(load_deleted_builtins(lib.pets), (std::vector<std::string>{"STUCK"}));
  EXPECT_TRUE(find_installed_pet(mgr, "stuck"));
  // An id that is not listed is no error: there is nothing to remove.
  EXPECT_TRUE(remove_installed_pet(mgr, "unknown"));
}

TEST(RemovePet, GoesByTheListedFolderNotTheId) {
  Library lib;
  // Ids and folders are crossed: the pet "x" lives in "other", while the folder "x" belongs to the
  // pet "y". Using the id as a folder name would delete the wrong pet.
  make_pet(lib.pets, {.folder = "other", .id = "x", .builtin_json = builtin_with("F")});
  make_pet(lib.pets, {.folder = "x", .id = "y"});
  ZededuManager mgr(lib.pets);
  reload_installed_pets(mgr);
  const auto untouched = stamps_of(lib.pets / "x");

  ASSERT_TRUE(remove_installed_pet(mgr, "x"));
  EXPECT_FALSE(fs::exists(lib.pets / "other"));
  EXPECT_EQ(load_deleted_builtins(lib.pets), (std::vector<std::string>{"F"}));
  EXPECT_EQ(stamps_of(lib.pets / "x"), untouched);
  // A new scan confirms the result on disk, not just in the list held in memory.
  reload_installed_pets(mgr);
  EXPECT_EQ(ids_of(mgr.pet_list()), (std::vector<std::string>{"y"}));

  // A listed path outside the pets folder is refused.
  InstalledPet stray;
  stray.meta.id = "stray";
  stray.path = lib.tmp.path() / "stray";
  fs::create_directories(stray.path);
  // The entry is put into the list directly, because a scan of the pets folder would not produce a
  // path outside it.
  mgr.replace_pet_list({stray});
  auto st = remove_installed_pet(mgr, "stray");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Remove failed: "));
  EXPECT_TRUE(fs::exists(stray.path));
}

TEST(MergeRemote, RemovesOnlyTheAccountsPetsMissingFromTheList) {
  // Covers the possible owners: two pets of u1, one of u2, two synced without an owner and one
  // never synced. "a2" is built-in as well, so removing it must also record its fingerprint.
  auto setup = [](Library& lib) {
    make_pet(lib.pets, {.folder = "a1", .id = "a1", .sync_json = sync_with("FA1", 1, "u1")});
    make_pet(lib.pets, {.folder = "a2", .id = "a2", .builtin_json = builtin_with("FA2"), .sync_json = sync_with("FA2", 2, "u1")});
    make_pet(lib.pets, {.folder = "b", .id = "b", .sync_json = sync_with("FB", 3, "u2")});
    make_pet(lib.pets, {.folder = "n1", .id = "n1", .sync_json = sync_with("FN", 4, std::nullopt)});
    make_pet(lib.pets, {.folder = "n2", .id = "n2", .sync_json = sync_with("FN2", 5, std::nullopt)});
    make_pet(lib.pets, {.folder = "plain", .id = "plain"});
  };
  // Only user_pet_id is set, as the merge matches entries to pets by that number.
  const RemotePetEntry e1{.user_pet_id = 1}, e2{.user_pet_id = 2}, e4{.user_pet_id = 4};
  struct Case {
    std::vector<RemotePetEntry> entries;
    std::optional<std::string> account;
    std::set<std::string> left;
    std::vector<std::string> deleted;
  };
  // An empty list for u1 removes both of its pets and records "FA2"; pets of others or without an
  // owner stay. With no account the merge looks at the ownerless pets instead: 4 is listed, so
  // "n1" stays, while "n2" with 5 goes. "plain" has no sync info and is left alone in each case.
  const std::vector<Case> cases{
      {{}, "u1", {"b", "n1", "n2", "plain"}, {"FA2"}},
      {{e1, e2}, "u1", {"a1", "a2", "b", "n1", "n2", "plain"}, {}},
      {{e4}, std::nullopt, {"a1", "a2", "b", "n1", "plain"}, {}},
  };
  for (const auto& c : cases) {
    Library lib;
    setup(lib);
    ZededuManager mgr(lib.pets);
    reload_installed_pets(mgr);
    merge_remote_pet_ids(mgr, c.entries, c.account);
    EXPECT_EQ(sorted_ids(mgr.pet_list()), c.left);
    // The second look comes from disk: a pet dropped only from memory would turn up again here.
    reload_installed_pets(mgr);
    EXPECT_EQ(sorted_ids(mgr.pet_list()), c.left);
    EXPECT_EQ(load_deleted_builtins(lib.pets), c.deleted);
  }
}

}  // namespace
}  // namespace nimbet::pets
