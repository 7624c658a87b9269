// Installing a pet from package bytes and from a pasted link, against the fake account
// service: the re-packed upload, the files left in the pets folder, replacing a pet, and the
// progress events of the command.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pets/service_world.h"
#include "pets/zededu_commands.h"
#include "pets/zededu_install.h"

namespace nimbet::pets {
namespace {

using test::Answer;
using test::RawEntry;
using test::ServiceWorld;
using test::SignIn;
using test::slurp;

// Gives the bare names of the entries directly inside dir, files and folders alike, without going
// deeper. A set makes the comparison independent of directory order. The folder has to exist,
// because directory_iterator throws on a missing one.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The answers of an install with a token: password, registration, credential, PUT, confirm.
void script_upload(ServiceWorld& w, const std::string& password = "pw1") {
  // Two answers are queued for this route and the order matters: the first serves the password
  // request, the later one hands out the upload address.
  w.service.script("POST", "/upload/credential", Answer::json(200, nlohmann::json{{"zip_password", password}}.dump()));
  // The 31 and 41 come back as user_pet_id and pet_config_id in the sync.json that the first test
  // reads.
  w.service.script("POST", "/pets/sync", test::synced(31, true, 41));
  // The put_url points back at the fake service, so the PUT arrives there too and a test can read
  // the uploaded bytes from the recorded requests.
  w.service.script("POST", "/upload/credential",
                   Answer::json(200, nlohmann::json{{"put_url", w.service.url("/storage/put")}, {"key", "k"}}.dump()));
  w.service.script("PUT", "/storage/put", Answer::text(200, ""));
  w.service.script("POST", "/pets/confirm", Answer::json(200, "{}"));
}

// Runs the install coroutine to its end with a fixed source URL and account "u1". Without a token
// the service argument is nullopt while the account is still passed. The password is the one that
// opens the incoming package, not the one issued for the upload.
Result<InstalledPet> install(ServiceWorld& w, std::string package, bool with_token = true,
                             std::optional<std::string> password = std::nullopt) {
  return test::run_awaitable(install_pet_from_zip(*w.mgr, std::move(package), "https://h/cat.zip",
                                                  with_token ? std::optional(w.svc()) : std::nullopt, "u1",
                                                  std::move(password)));
}

// Follows one install along both of its outputs: the re-encrypted archive sent to the service,
// which keeps the package's files, and the local folder, which keeps the two needed files plus
// sync.json. The fingerprint ties the two together.
TEST(InstallPetFromZip, WithATokenThePetIsRepackedEncryptedAndUploaded) {
  ServiceWorld w;
  script_upload(w);
  // The readme is neither pet.json nor the sheet, so it tells the two outputs apart: it has to be
  // in the upload and must not be in the installed folder.
  const std::string package = test::pet_package("cat", {{.name = "notes/readme.txt", .data = "extra"}});
  auto pet = install(w, package);
  ASSERT_TRUE(pet) << pet.error();

  // The password request has to come before anything else is sent, since the archive cannot be
  // encrypted without it. The body is compared as text, so the order of the keys counts as well.
  const auto password_req = w.service.requests().at(0);
  EXPECT_EQ(password_req.body, R"({"content_type":"application/zip","kind":"pet","password_only":true,"pet_name":"cat name"})");
  const auto put = w.service.requests_to("PUT", "/storage/put").at(0);
  // The uploaded archive opens with the issued password, with every file of the package.
  test::TempDir out;
  // The upload is opened with the system's unzip instead of the project's own zip code, so a
  // mistake shared by its writer and reader would still show. The test therefore needs unzip on
  // the PATH.
  test::spit(out.path() / "up.zip", put.body);
  const std::string cmd = "unzip -q -P pw1 " + (out.path() / "up.zip").string() + " -d " + (out.path() / "x").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Folders appear as "dir" and files by the hash of their content, so one comparison covers
  // names, layout and bytes, and an extra entry would fail it.
  EXPECT_EQ(test::tree_of(out.path() / "x"),
            (std::map<std::string, std::string>{{"notes", "dir"},
                                                {"notes/readme.txt", test::sha256_hex("extra")},
                                                {"pet.json", test::sha256_hex(test::pet_json_text("cat"))},
                                                {"spritesheet.webp", test::sha256_hex("SHEET")}}));

  EXPECT_EQ(names_in(w.pets / "cat"), (std::set<std::string>{"pet.json", "spritesheet.webp", "sync.json"}));
  // Parsed from the file on disk, not taken from the returned pet; the two are compared with each
  // other further down.
  auto sync = parse_pet_sync_info(slurp(w.pets / "cat" / "sync.json"));
  ASSERT_TRUE(sync);
  // The fingerprint is the hash of the re-packed bytes that were uploaded, not of the package that
  // came in. The password is kept so that the same archive can be opened later.
  EXPECT_EQ(*sync, (PetSyncInfo{.fingerprint = sha256_hex(put.body),
                                .user_pet_id = 31,
                                .pet_config_id = 41,
                                .source_url = "https://h/cat.zip",
                                .zip_password = "pw1",
                                .owner_account_id = "u1"}));
  EXPECT_EQ(pet->sync, sync.value());
  // The confirm request repeats the issued password, so the service is told the one the archive
  // was really packed with.
  EXPECT_EQ(nlohmann::json::parse(w.service.requests_to("POST", "/pets/confirm").at(0).body)["zip_password"], "pw1");
  EXPECT_EQ(w.listed_ids(), std::vector<std::string>{"cat"});
  // Both working folders must be gone after a success, otherwise they would stay in the pets
  // folder beside the real pets.
  EXPECT_FALSE(fs::exists(w.pets / ".tmp_extract"));
  EXPECT_FALSE(fs::exists(w.pets / ".tmp_install"));
}

// With no service there is no registration, so the pet gets neither sync info nor a sync.json. The
// given password is used only to read the package.
TEST(InstallPetFromZip, WithoutATokenNothingIsSentAndThePasswordOpensThePackage) {
  ServiceWorld w;
  test::TempDir src;
  test::spit(src.path() / "pet.json", test::pet_json_text("fox"));
  test::spit(src.path() / "spritesheet.webp", "FOX");
  // Packed with the project's own writer under "secret"; installing it shows that writer and
  // reader agree on the encryption.
  auto encrypted = write_pet_zip(src.path(), "secret");
  ASSERT_TRUE(encrypted) << encrypted.error();
  auto pet = install(w, *encrypted, false, "secret");
  ASSERT_TRUE(pet) << pet.error();
  EXPECT_TRUE(w.service.requests().empty());
  EXPECT_EQ(pet->sync, std::nullopt);
  // The folder is named after the id in pet.json, "fox", although the source URL ends in cat.zip.
  EXPECT_EQ(names_in(w.pets / "fox"), (std::set<std::string>{"pet.json", "spritesheet.webp"}));
  EXPECT_EQ(slurp(w.pets / "fox" / "spritesheet.webp"), "FOX");
  EXPECT_FALSE(fs::exists(w.pets / ".tmp_extract"));
}

// Runs accepted and refused packages through the same steps, each in a new world. A refusal must
// come before the first request and leave the pets folder empty, so a bad package has no effect on
// either side.
TEST(InstallPetFromZip, PackageLayoutsAndRefusals) {
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    std::string error;  // "" installs "cat"
  };
  // In "sheet climbs out", ../s.webp seen from inner/ is a file that does exist in the zip, so the
  // refusal is due to the path and not to a missing sheet. "absolute sheet" packs no sheet at all,
  // yet the path error is reported, which shows that the path is checked before the file is looked
  // for.
  const std::vector<Case> cases{
      {"in a sub-folder",
       {{.name = "inner/pet.json", .data = test::pet_json_text("cat")}, {.name = "inner/spritesheet.webp", .data = "S"}},
       ""},
      {"named sheet in a folder",
       {{.name = "pet.json", .data = test::pet_json_text("cat", {{"spritesheetPath", "img/s.webp"}})},
        {.name = "img/s.webp", .data = "S"}},
       ""},
      {"no sheet", {{.name = "pet.json", .data = test::pet_json_text("cat")}}, "Missing spritesheet.webp in zip"},
      {"no pet.json", {{.name = "spritesheet.webp", .data = "S"}}, "No pet.json found in zip"},
      {"id climbs",
       {{.name = "pet.json", .data = test::pet_json_text("..")}, {.name = "spritesheet.webp", .data = "S"}},
       "Invalid pet id: .."},
      {"id with a slash",
       {{.name = "pet.json", .data = test::pet_json_text("a/b")}, {.name = "spritesheet.webp", .data = "S"}},
       "Invalid pet id: a/b"},
      {"id with a colon",
       {{.name = "pet.json", .data = test::pet_json_text("c:x")}, {.name = "spritesheet.webp", .data = "S"}},
       "Invalid pet id: c:x"},
      {"sheet climbs out",
       {{.name = "inner/pet.json", .data = test::pet_json_text("cat", {{"spritesheetPath", "../s.webp"}})},
        {.name = "s.webp", .data = "S"}},
       "Invalid spritesheet path: ../s.webp"},
      {"absolute sheet",
       {{.name = "pet.json", .data = test::pet_json_text("cat", {{"spritesheetPath", "/etc/passwd"}})}},
       "Invalid spritesheet path: /etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    // Scripted for the refusals too: an install that went on to the upload by mistake would be
    // answered and then show up in the request list.
    script_upload(w);
    auto pet = install(w, test::raw_zip(c.entries));
    // Checked ahead of the branch, so it holds for successes and refusals alike.
    EXPECT_FALSE(fs::exists(w.pets / ".tmp_extract"));
    if (c.error.empty()) {
      ASSERT_TRUE(pet) << pet.error();
      // The sheet is read where the returned meta says it is, with spritesheet.webp as the name
      // when the meta gives none.
      EXPECT_EQ(slurp(w.pets / "cat" / pet->meta.spritesheet_path.value_or("spritesheet.webp")), "S");
      continue;
    }
    EXPECT_EQ(pet.error(), c.error);
    EXPECT_TRUE(w.service.requests().empty());
    EXPECT_EQ(names_in(w.pets), std::set<std::string>{});
  }
}

// An answer of 200 with an empty password counts as a failure. The install ends after that single
// request, with no registration, no upload and no folder.
TEST(InstallPetFromZip, AnEmptyPasswordStopsBeforeAnyUpload) {
  ServiceWorld w;
  w.service.script("POST", "/upload/credential", Answer::json(200, R"({"zip_password":""})"));
  auto pet = install(w, test::pet_package("cat"));
  EXPECT_EQ(pet.error(), "获取宠物压缩密码失败: empty password");
  EXPECT_EQ(w.targets(), std::vector<std::string>{"POST /upload/credential"});
  EXPECT_FALSE(fs::exists(w.pets / "cat"));
}

// "cat" installed from a built-in package and synced, beside "dog".
void old_cat(const fs::path& pets) {
  // Both markers carry the fingerprint "OLD". The builtin.json is there so that a reinstall which
  // merged folders instead of replacing them would leave it behind.
  test::make_pet(pets, {.folder = "cat", .id = "cat", .builtin_json = test::builtin_with("OLD"),
                        .sync_json = test::sync_with("OLD", 3, "u1")});
  // The bystander: it must survive a reinstall of "cat", and with it in the list the place of the
  // new entry can be seen.
  test::make_pet(pets, {.folder = "dog", .id = "dog", .sync_json = test::sync_with("D", 4, "u1")});
}

// The new folder takes the place of the old one as a whole. The old builtin.json disappears with
// it, so the pet stops being built-in and belongs to the account like any other installed pet.
TEST(InstallPetFromZip, ReinstallReplacesThePetWhole) {
  ServiceWorld w(SignIn::WithToken, {}, old_cat);
  script_upload(w);
  auto pet = install(w, test::pet_package("cat", {}, "NEW"));
  ASSERT_TRUE(pet) << pet.error();
  EXPECT_EQ(names_in(w.pets / "cat"), (std::set<std::string>{"pet.json", "spritesheet.webp", "sync.json"}));
  EXPECT_EQ(slurp(w.pets / "cat" / "spritesheet.webp"), "NEW");
  const auto listed = w.listed_ids();
  // The old entry has to leave the list when the new one is added at the end; a plain append would
  // count 2 here.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "cat"), 1);
  EXPECT_EQ(listed.back(), "cat");
  EXPECT_FALSE(w.mgr->pet_list().back().builtin);
  EXPECT_FALSE(fs::exists(w.pets / ".tmp_replaced"));
}

// Breaks one local step per round. The confirm request is found in each round, so the upload is
// finished before these steps run, and a failure here undoes the local side but not the service's.
// Files and list must match what they were before.
TEST(InstallPetFromZip, AFailedReinstallLeavesTheInstalledPetAsItWas) {
  enum class Fault { Copy, CopyPetJson, Write, Rename };
  for (const Fault fault : {Fault::Copy, Fault::CopyPetJson, Fault::Write, Fault::Rename}) {
    SCOPED_TRACE(int(fault));
    ManagerOptions options;
    // The real operations are kept and wrapped, so a round fails in one place and works normally
    // elsewhere. The lambdas capture by value and hold their own copies of fault and real.
    auto real = default_install_file_ops();
    options.files.copy = [=](const fs::path& from, const fs::path& to) {
      // The target's name tells the two copies apart, which lets each one be failed alone and its
      // own error text be checked.
      const bool hit = (fault == Fault::Copy && to.filename() == "spritesheet.webp") ||
                       (fault == Fault::CopyPetJson && to.filename() == "pet.json");
      return hit ? std::make_error_code(std::errc::no_space_on_device) : real.copy(from, to);
    };
    options.files.write = [=](const fs::path& file, std::string_view bytes) -> Status {
      if (fault == Fault::Write) return fail("disk full");
      return real.write(file, bytes);
    };
    // The second rename, the new folder into place, fails.
    options.files.rename = [=](const fs::path& from, const fs::path& to) {
      // Matching on the source name lets the other renames through. The old folder can thus still
      // be moved aside and put back, which the unchanged stamps below depend on.
      if (fault == Fault::Rename && from.filename() == ".tmp_install") return std::make_error_code(std::errc::io_error);
      return real.rename(from, to);
    };
    ServiceWorld w(SignIn::WithToken, options, old_cat);
    script_upload(w);
    // Taken after the world has set up the old pets and before the install, so any difference
    // later is the install's doing.
    const auto before = test::stamps_of(w.pets);
    const auto listed = w.listed_ids();
    auto pet = install(w, test::pet_package("cat", {}, "NEW"));
    ASSERT_FALSE(pet);
    // Only the write fault ends in a text set by this test, "disk full". The others end in the
    // system's own message, which differs between platforms, so just the start is compared.
    const std::string want = fault == Fault::Copy          ? "Copy spritesheet failed: "
                             : fault == Fault::CopyPetJson ? "Copy pet.json failed: "
                             : fault == Fault::Write       ? "Write sync.json failed: disk full"
                                                           : "Create pet dir failed: ";
    EXPECT_TRUE(pet.error().starts_with(want)) << pet.error();
    EXPECT_EQ(test::stamps_of(w.pets), before);
    EXPECT_EQ(w.listed_ids(), listed);
    // The registration made on the service stays.
    EXPECT_EQ(w.service.requests_to("POST", "/pets/confirm").size(), 1u);
    // No working folder is left either, whichever step failed.
    EXPECT_EQ(names_in(w.pets), (std::set<std::string>{"cat", "dog"}));
  }
}

// ---- ids that name the library's own files ----------------------------------------------------

TEST(PetIds, NamesOfTheLibrarysOwnFilesAreRefusedByLinkAndBySync) {
  // Active_Pet_x.JSON is refused despite its letter case: on a file system that ignores case it
  // would meet active_pet_x.json.
  const std::vector<std::string> names{".tmp_extract", ".tmp_install",     ".tmp_replaced",
                                       ".tmp_inspect", ".hidden",          "active_pet.json",
                                       "active_pet_u1.json", "Active_Pet_x.JSON", "deleted_builtin_pets.json",
                                       "sync.json",    "builtin.json"};
  // Puts real files under some of these names, so an install that got past the id check would
  // change their stamps.
  auto library = [](const fs::path& pets) {
    test::make_pet(pets, {.folder = "cat", .id = "cat"});
    test::spit(pets / "active_pet.json", R"({"id":"cat"})");
    test::spit(pets / "active_pet_u1.json", R"({"id":"cat"})");
    test::spit(pets / "deleted_builtin_pets.json", R"(["F0"])");
  };
  for (const auto& id : names) {
    SCOPED_TRACE(id);
    {
      ServiceWorld w(SignIn::WithToken, {}, library);
      const auto before = test::stamps_of(w.pets);
      // No upload answers are scripted, because the id has to be refused straight after the
      // download.
      w.service.script("GET", "/p.zip", Answer::text(200, test::pet_package(id)));
      auto reply = test::run_awaitable(zededu_install(*w.mgr, w.pet_account(), w.events, w.service.url("/p.zip")));
      EXPECT_EQ(reply.error(), "Invalid pet id: " + id);
      EXPECT_EQ(w.targets(), std::vector<std::string>{"GET /p.zip"});  // nothing registered or uploaded
      EXPECT_EQ(test::stamps_of(w.pets), before);
      EXPECT_EQ(w.listed_ids(), std::vector<std::string>{"cat"});
    }
    {
      // The same id now arrives through the account's list. A new world keeps the link half from
      // influencing this one.
      ServiceWorld w(SignIn::WithToken, {}, library);
      const auto before = test::stamps_of(w.pets);
      test::TempDir src;
      test::spit(src.path() / "pet.json", test::pet_json_text(id));
      test::spit(src.path() / "spritesheet.webp", "S");
      // The password has to equal the zip_password in the list entry below; otherwise the package
      // could not be opened and the id check would not be reached.
      w.service.script("GET", "/oss/p.zip", Answer::text(200, write_pet_zip(src.path(), "zp").value()));
      w.service.script("GET", "/pets/list",
                       test::pet_page({test::remote_entry(
                           7, id, "F", {{"oss_url", w.service.url("/oss/p.zip")}, {"zip_password", "zp"}})}));
      // Unlike the link, which reports the id as an error, the sync succeeds and passes over the
      // refused pet. Only the unchanged files and list show that it was turned down.
      EXPECT_TRUE(test::run_awaitable(sync_pet_library(*w.mgr, w.svc(), "u1")));
      EXPECT_EQ(test::stamps_of(w.pets), before);
      EXPECT_EQ(w.listed_ids(), std::vector<std::string>{"cat"});
    }
  }
}

// ---- the command -----------------------------------------------------------------------------

TEST(ZededuInstall, ProgressEventsAndRepliesByOutcome) {
  // A step is announced before it runs, so the last event names the step that failed: a resolve
  // answered with 404 still yields "resolve". The error is compared by its start, because "Invalid
  // zip: " is followed by further text.
  struct Case {
    const char* name;
    std::string link;
    std::function<void(ServiceWorld&)> script;
    std::vector<std::string> progress;
    std::string error;  // "" for success
  };
  // Returns a script to be run later, once a world exists, because the full URL contains the
  // address of that world's service. The path is captured by value since the outer call has ended
  // by then.
  auto resolve_to = [](std::string url_path) {
    return [url_path](ServiceWorld& w) {
      w.service.script("GET", "/pets/resolve",
                       Answer::json(200, nlohmann::json{{"url", w.service.url(url_path)}}.dump()));
    };
  };
  auto package_at = [](std::string path) {
    return [path](ServiceWorld& w) {
      w.service.script("GET", path, Answer::text(200, test::pet_package("cat"), "application/zip"));
    };
  };
  const std::vector<std::string> all{"resolve", "download", "sync", "done"};
  // "non-zip url" stops before "download" because the resolved address ends in .tar. "download
  // 404" scripts no answer for /files/none.zip and relies on the fake service's 404. "install
  // fails" downloads well and breaks only when the bytes are opened, after "sync" was sent.
  const std::vector<Case> cases{
      {"resolved link", "https://share.example/p/cat",
       [&](ServiceWorld& w) {
         resolve_to("/files/cat.zip")(w);
         package_at("/files/cat.zip")(w);
         script_upload(w);
       },
       all, ""},
      {"resolve 404", "https://share.example/p/cat",
       [](ServiceWorld& w) { w.service.script("GET", "/pets/resolve", Answer::json(404, "{}")); }, {"resolve"},
       "解析宠物链接失败: HTTP 404 Not Found"},
      {"non-zip url", "https://share.example/p/cat", resolve_to("/files/cat.tar"), {"resolve"},
       "解析宠物链接失败: server returned non-zip url"},
      {"download 404", "https://share.example/p/cat", resolve_to("/files/none.zip"), {"resolve", "download"},
       "HTTP 404 Not Found"},
      {"install fails", "https://share.example/p/cat",
       [&](ServiceWorld& w) {
         resolve_to("/files/cat.zip")(w);
         w.service.script("GET", "/files/cat.zip", Answer::text(200, "not a zip"));
       },
       {"resolve", "download", "sync"}, "Invalid zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    c.script(w);
    auto reply = test::run_awaitable(zededu_install(*w.mgr, w.pet_account(), w.events, c.link));
    EXPECT_EQ(w.payloads("zededu:install-progress"), c.progress);
    // The command itself sends no pet:changed, not even on success.
    EXPECT_TRUE(w.events.named("pet:changed").empty());
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      auto j = nlohmann::json::parse(*reply);
      EXPECT_EQ(j["meta"]["id"], "cat");
      // The recorded source is the resolved download address, not the share link that was pasted.
      EXPECT_EQ(j["sync"]["source_url"], w.service.url("/files/cat.zip"));
      const auto resolve = w.service.requests_to("GET", "/pets/resolve").at(0);
      // The whole link travels as one query value, so its own ":" and "/" are escaped as %3A and
      // %2F.
      EXPECT_EQ(resolve.target, "/pets/resolve?url=https%3A%2F%2Fshare.example%2Fp%2Fcat");
      EXPECT_EQ(resolve.header("Authorization"), "Bearer T");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    }
  }
}

// A link whose path already ends in .zip goes straight to the download. The ending is recognised
// in any of the cases tried here: upper case, and with a query behind it.
TEST(ZededuInstall, ADirectZipLinkIsTrimmedAndNotResolved) {
  ServiceWorld w;
  w.service.script("GET", "/p.ZIP?x=1", Answer::text(200, test::pet_package("cat")));
  script_upload(w);
  // Besides the blank and the newline, the end carries U+3000, the ideographic space, which has to
  // be trimmed as well.
  const std::string link = " " + w.service.url("/p.ZIP?x=1") + " \n\u3000";
  auto reply = test::run_awaitable(zededu_install(*w.mgr, w.pet_account(), w.events, link));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(w.service.requests_to("GET", "/pets/resolve").empty());
  // The query must survive the trimming, as the server may need it to find the file.
  EXPECT_EQ(w.service.requests().at(0).target, "/p.ZIP?x=1");
}

// The sign-in is checked before the first progress event, so a listener sees no install that
// starts and then hangs. Both states give the same message.
TEST(ZededuInstall, SignedOutFailsWithoutAnEvent) {
  for (const SignIn s : {SignIn::Out, SignIn::NoToken}) {
    ServiceWorld w(s);
    auto reply = test::run_awaitable(zededu_install(*w.mgr, w.pet_account(), w.events, "https://h/p.zip"));
    EXPECT_EQ(reply.error(), "未登录");
    EXPECT_TRUE(w.events.events().empty());
  }
}

}  // namespace
}  // namespace nimbet::pets
