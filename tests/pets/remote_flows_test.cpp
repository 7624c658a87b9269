// The pet library's exchanges with the account service and the package host: the paged
// list, plain downloads and the registration and upload of a package, against the fake.
#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/scripted_http_server.h"
#include "pets/service_world.h"
#include "pets/zededu_commands.h"
#include "pets/zededu_remote.h"

namespace nimbet::pets {
namespace {

using test::Answer;
using test::pet_page;
using test::remote_entry;
using test::ServiceWorld;

// Ids run from first upward: entries(20, 3) gives user pets 20, 21 and 22 with pet ids p20 to p22.
// They all share the fingerprint F, so paging must not take equal fingerprints for the same pet.
std::vector<nlohmann::json> entries(int first, int count) {
  std::vector<nlohmann::json> out;
  for (int i = 0; i < count; ++i) out.push_back(remote_entry(first + i, "p" + std::to_string(first + i), "F"));
  return out;
}

TEST(FetchRemotePets, PagesAreJoinedUntilTheLastOne) {
  ServiceWorld w;
  // Only the first page names an active pet. The two later pages leave the key out, which must not
  // clear the 7 already read.
  w.service.script("GET", "/pets/list?limit=10&offset=0", pet_page(entries(0, 10), true, 7));
  w.service.script("GET", "/pets/list?limit=10&offset=10", pet_page(entries(10, 10), true));
  w.service.script("GET", "/pets/list?limit=10&offset=20", pet_page(entries(20, 3), false));
  auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), w.svc()));
  ASSERT_TRUE(list) << list.error();
  // 10 + 10 + 3 entries. The last one has index 22 and also id 22, which shows that the pages were
  // joined in order.
  ASSERT_EQ(list->pets.size(), 23u);
  EXPECT_EQ(list->pets[22].user_pet_id, 22);
  EXPECT_EQ(list->active_user_pet_id, 7);
  ASSERT_EQ(w.targets(), (std::vector<std::string>{"GET /pets/list?limit=10&offset=0", "GET /pets/list?limit=10&offset=10",
                                                   "GET /pets/list?limit=10&offset=20"}));
  for (const auto& r : w.service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer T");
}

TEST(FetchRemotePets, EndsOnAnEmptyPageAndKeepsTheLastActivePet) {
  for (const bool second_has_active : {false, true}) {
    ServiceWorld w;
    w.service.script("GET", "/pets/list?limit=10&offset=0", pet_page(entries(0, 10), true, 7));
    // The empty page still claims there is more. The fetch has to stop on the missing entries,
    // without a third request, yet take an active pet from this page if it names one: 9 then
    // replaces 7.
    w.service.script("GET", "/pets/list?limit=10&offset=10",
                     pet_page({}, true, second_has_active ? std::optional<int64_t>(9) : std::nullopt));
    auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), w.svc()));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->pets.size(), 10u);
    EXPECT_EQ(list->active_user_pet_id, second_has_active ? 9 : 7);
    EXPECT_EQ(w.service.requests().size(), 2u);
  }
}

TEST(FetchRemotePets, AServiceThatAlwaysSaysMoreIsCutOffWithAWarning) {
  struct Case {
    const char* name;
    bool same_page;       // every answer lists the same ten pets
    std::size_t pages;    // requests sent
    std::size_t entries;  // kept
    std::string warning;
  };
  // Two separate guards end the paging. With the same page again, the second request brings ten
  // known pets, so 2 requests and 10 entries remain. With new pets on each page the limit of 100
  // pages applies, which gives 100 * 10 = 1000 entries.
  const std::vector<Case> cases{
      {"the same page again", true, 2, 10, "[zededu] pet list: page at offset 10 brought no new pet; paging stopped"},
      {"new pets on every page", false, 100, 1000, "[zededu] pet list: still more after 100 pages; paging stopped"},
  };
  // Past the cut the fake answers 404, so a fetch that runs on fails instead of hanging.
  auto script_pages = [](ServiceWorld& w, bool same_page) {
    // 120 pages are more than the limit of 100, so in the second case the limit ends the fetch and
    // not an unscripted offset.
    for (int i = 0; i < 120; ++i) {
      // i * 10 serves both as the offset and as the first id, so page 3 holds the pets 30 to 39
      // unless the same page is asked for.
      w.service.script("GET", "/pets/list?limit=10&offset=" + std::to_string(i * 10),
                       pet_page(entries(same_page ? 0 : i * 10, 10), true));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    script_pages(w, c.same_page);
    log::Capture logs;
    auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), w.svc()));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->pets.size(), c.entries);
    EXPECT_EQ(w.service.requests().size(), c.pages);
    // Comparing with a list of one element also checks that the warning is logged just once under
    // this target.
    EXPECT_EQ(logs.texts(kRemoteLogTarget), std::vector<std::string>{c.warning});

    // A pet command that syncs first ends and leaves the library's lock free.
    ServiceWorld again;
    // A second world has its own answers and an empty request log, so the count below covers this
    // command alone.
    script_pages(again, c.same_page);
    auto listed = test::run_awaitable(zededu_list(*again.mgr, again.pet_account()));
    EXPECT_TRUE(listed) << listed.error();
    // Asked for by path without the query, so the requests for all offsets are counted together.
    EXPECT_EQ(again.service.requests_to("GET", "/pets/list").size(), c.pages);
    EXPECT_FALSE(again.mgr->queue().locked());
  }
}

TEST(FetchRemotePets, FailuresGiveTheStepsTextAndNoEntry) {
  {
    ServiceWorld w;
    // The first page succeeds with ten pets. The error on the second must fail the whole fetch,
    // because a caller could take ten entries for the full list and remove local pets that are
    // missing from it.
    w.service.script("GET", "/pets/list?limit=10&offset=0", pet_page(entries(0, 10), true));
    w.service.script("GET", "/pets/list?limit=10&offset=10", Answer::json(500, "{}"));
    auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), w.svc()));
    EXPECT_EQ(list.error(), "获取宠物列表失败: HTTP 500 Internal Server Error");
  }
  {
    ServiceWorld w;
    // Nothing listens on this port, so the request fails before there is a status. The text after
    // the prefix comes from the connection error, and so just the prefix is checked.
    auto nowhere = PetService{"http://127.0.0.1:" + std::to_string(test::closed_port()), "T"};
    auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), nowhere));
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("获取宠物列表失败: ")) << list.error();
  }
  {
    ServiceWorld w;
    auto entry = remote_entry(1, "a", "F");
    // The HTTP exchange succeeds and the entry itself is unreadable. That error comes from the
    // reader, names the missing key and does not get the step's prefix.
    entry.erase("fingerprint");
    w.service.script("GET", "/pets/list", pet_page({entry}));
    auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), w.svc()));
    ASSERT_FALSE(list);
    EXPECT_FALSE(list.error().starts_with("获取宠物列表失败")) << list.error();
    EXPECT_NE(list.error().find("fingerprint"), std::string::npos) << list.error();
  }
  {
    ServiceWorld w;
    w.service.script("GET", "/pets/list", pet_page({remote_entry(1, "a", "F")}));
    auto list = test::run_awaitable(fetch_remote_pets(w.mgr->service_client(), w.svc()));
    ASSERT_TRUE(list) << list.error();
    // A missing password is no error while listing. It matters later, when a package has to be
    // unpacked.
    EXPECT_EQ(list->pets.at(0).zip_password, std::nullopt);
  }
}

TEST(DownloadBytes, PlainGetWithoutCredentials) {
  ServiceWorld w;
  // The length of 14 counts six bytes up to \xff, seven for the text after it and the literal's
  // closing NUL. Without a length the string would end at the inner NUL.
  const std::string bytes("PK\x03\x04\x00\xff binary", 14);
  w.service.script("GET", "/files/a.zip", Answer::text(200, bytes, "application/zip"));
  auto got = test::run_awaitable(download_bytes(w.mgr->transfer_client(), w.service.url("/files/a.zip")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes);
  const auto r = w.service.requests().at(0);
  // The address can belong to a package host, so the account's token must not be sent along.
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
}

TEST(DownloadBytes, Failures) {
  ServiceWorld w;
  // The 404's body never ends: the download must not wait for it.
  w.service.script("GET", "/files/gone.zip", Answer::stalled(404, std::string(4096, 'x'), 10));
  auto gone = test::run_awaitable(download_bytes(w.mgr->transfer_client(), w.service.url("/files/gone.zip")));
  EXPECT_EQ(gone.error(), "HTTP 404 Not Found");
  // Lets go of the stalled 404 before the same server handles the next download.
  w.service.release();

  // The status is 200 but the body breaks off, so the failure comes after the headers. It has its
  // own prefix, and the bytes that did arrive are not returned as a package.
  w.service.script("GET", "/files/cut.zip", Answer::cut(200, std::string(1000, 'z'), 100));
  auto cut = test::run_awaitable(download_bytes(w.mgr->transfer_client(), w.service.url("/files/cut.zip")));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Read body failed: ")) << cut.error();

  // A refused connection, a scheme the client does not fetch and text that is no address all give
  // the same prefix.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/a.zip",
                                std::string("ftp://host/a.zip"), std::string("not a url")}) {
    auto r = test::run_awaitable(download_bytes(w.mgr->transfer_client(), url));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("Download failed: ")) << r.error();
  }
}

// ---- upload_pet_package ----------------------------------------------------------------------

PetUpload an_upload(std::optional<std::string> password, bool builtin = false) {
  PetMeta meta{.id = "cat", .display_name = "Cat", .description = "d"};
  // The fingerprint has the length of a SHA-256 in hex but is not computed from the package, so
  // these tests say nothing about the two matching. The explicit 9 keeps the bytes after the inner
  // NUL.
  return PetUpload{.source_url = "https://h/cat.zip",
                   .zip_password = std::move(password),
                   .fingerprint = std::string(64, 'a'),
                   .package = std::string("ZIP\0BYTES", 9),
                   .meta = meta,
                   .builtin = builtin,
                   .restore = true};
}

TEST(UploadPetPackage, RequestsAndResultsByCase) {
  // The optional answers replace the default success of one step. The field confirmed_password is
  // read only in rows where all four requests went out.
  struct Case {
    const char* name;
    bool need_upload;
    bool builtin;
    std::optional<std::string> caller_password;
    std::optional<std::string> reply_password;
    std::optional<Answer> put;  // default 200
    std::optional<Answer> credential;
    std::optional<Answer> confirm;
    std::vector<std::string> paths;
    std::string error;  // "" for success
    std::string confirmed_password;
  };
  // The order is fixed by the data: the sync reply says whether an upload is wanted, the
  // credential reply gives the address and key for the PUT, and the confirmation follows once the
  // package is stored.
  const std::vector<std::string> all{"POST /pets/sync", "POST /upload/credential", "PUT /storage/put",
                                     "POST /pets/confirm"};
  // A built-in pet ends after the sync even when the service asks for an upload. The caller's
  // password wins over the one in the credential reply, and with neither the flow stops before the
  // PUT. A PUT may answer 200, 201 or 204, and a failed step keeps the later ones from running.
  const std::vector<Case> cases{
      {"no upload asked", false, false, "pw", "rp", {}, {}, {}, {"POST /pets/sync"}, "", ""},
      {"built-in", true, true, "pw", "rp", {}, {}, {}, {"POST /pets/sync"}, "", ""},
      {"caller's password", true, false, "pw", "rp", {}, {}, {}, all, "", "pw"},
      {"reply's password", true, false, {}, "rp", {}, {}, {}, all, "", "rp"},
      {"no password", true, false, {}, {}, {}, {}, {},
       {"POST /pets/sync", "POST /upload/credential"}, "宠物上传凭证缺少压缩密码", ""},
      {"PUT 201", true, false, "pw", {}, Answer::text(201, ""), {}, {}, all, "", "pw"},
      {"PUT 204", true, false, "pw", {}, Answer::text(204, ""), {}, {}, all, "", "pw"},
      {"PUT 403", true, false, "pw", {}, Answer::stalled(403, std::string(100, 'e'), 3), {}, {},
       {"POST /pets/sync", "POST /upload/credential", "PUT /storage/put"}, "上传宠物包失败: HTTP 403 Forbidden", ""},
      {"credential 500", true, false, "pw", {}, {}, Answer::json(500, "{}"), {},
       {"POST /pets/sync", "POST /upload/credential"}, "获取宠物上传凭证失败: HTTP 500 Internal Server Error", ""},
      {"confirm 502", true, false, "pw", {}, {}, {}, Answer::json(502, "{}"), all,
       "确认宠物包失败: HTTP 502 Bad Gateway", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    w.service.script("POST", "/pets/sync", test::synced(31, c.need_upload, 41));
    // The upload address leads back to the fake, so the PUT shows up in the same request log as
    // the other steps.
    nlohmann::json target{{"put_url", w.service.url("/storage/put")}, {"key", "k1"}};
    if (c.reply_password) target["zip_password"] = *c.reply_password;
    // These answers are scripted even for rows that should stop earlier. A flow that ran too far
    // would then succeed and be caught by the comparison of the paths.
    w.service.script("POST", "/upload/credential", c.credential.value_or(Answer::json(200, target.dump())));
    w.service.script("PUT", "/storage/put", c.put.value_or(Answer::text(200, "")));
    w.service.script("POST", "/pets/confirm", c.confirm.value_or(Answer::json(200, "{}")));
    // Expectations are read from this constant copy, whatever the call does to the argument it is
    // given.
    const auto sent = an_upload(c.caller_password, c.builtin);
    auto upload = sent;
    auto r = test::run_awaitable(
        upload_pet_package(w.mgr->service_client(), w.mgr->transfer_client(), w.svc(), upload));
    // Needed for the row whose 403 answer stalls. It runs before the checks, so the early continue
    // cannot skip it.
    w.service.release();
    EXPECT_EQ(w.targets(), c.paths);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The result carries the caller's password and not the one used: in the row with the reply's
    // password the confirmation sends rp, yet zip_password stays empty. The owner is not set here
    // either.
    EXPECT_EQ(*r, (PetSyncInfo{.fingerprint = sent.fingerprint,
                               .user_pet_id = 31,
                               .pet_config_id = 41,
                               .source_url = "https://h/cat.zip",
                               .zip_password = c.caller_password}));
    const auto sync_body = nlohmann::json::parse(w.service.requests().at(0).body);
    EXPECT_EQ(sync_body["file_bytes"], sent.package.size());
    EXPECT_EQ(sync_body["builtin"], c.builtin);
    // Successful rows with one path ended after the sync, so there is no PUT or confirmation to
    // look up with at(0).
    if (c.paths.size() < 4) continue;
    const auto put = w.service.requests_to("PUT", "/storage/put").at(0);
    EXPECT_EQ(put.body, sent.package);
    EXPECT_EQ(put.header("Content-Type"), "application/zip");
    EXPECT_EQ(put.header("Authorization"), std::nullopt);
    const auto confirm = w.service.requests_to("POST", "/pets/confirm").at(0);
    EXPECT_EQ(nlohmann::json::parse(confirm.body)["zip_password"], c.confirmed_password);
    EXPECT_EQ(confirm.header("Authorization"), "Bearer T");
  }
}

TEST(UploadPetPackage, UnreadableSuccessBodyGivesTheReadersTextAlone) {
  ServiceWorld w;
  // The reply is a 200 that lacks user_pet_id. As with the list, the reader's error is passed on
  // without the step's prefix, which is kept for HTTP failures.
  w.service.script("POST", "/pets/sync", Answer::json(200, R"({"need_upload":true})"));
  auto upload = an_upload("pw");
  auto r = test::run_awaitable(upload_pet_package(w.mgr->service_client(), w.mgr->transfer_client(), w.svc(), upload));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().starts_with("同步宠物失败")) << r.error();
  EXPECT_NE(r.error().find("user_pet_id"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace nimbet::pets
