/*
 * Checks three parts of the account service's protocol: readers that turn reply bodies into
 * results, functions that choose a failure text, and builders that make requests. The first two
 * are called directly with literal strings. The last test sends the built requests through a real
 * HttpClient to a fake service and compares what arrived there. Its requests and its expectations
 * are matched by index, so a change to one list needs the same change at the same place in the
 * other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_client.h"
#include "fakes/fake_account_service.h"
#include "fakes/run_awaitable.h"
#include "pets/zededu_remote.h"

using namespace nimbet;
using namespace nimbet::pets;
using test::Answer;
using test::FakeAccountService;
using test::run_awaitable;

namespace {

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error();
}

// The reader's error starts with `want`, or it reads when `want` is "ok".
template <class F>
void expect_outcomes(F read, const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [body, want] : cases) {
    const std::string got = outcome(read(body));
    // Success is compared whole, so an error text that merely begins with ok cannot pass for it.
    if (want == "ok") EXPECT_EQ(got, "ok") << body;
    else EXPECT_TRUE(got.starts_with(want)) << body << " -> " << got;
  }
}

// These five keys are enough for an entry to be read. The tests splice the text between array
// brackets, so it has to stay one complete object without a trailing comma.
const std::string kEntry = R"({"user_pet_id":7,"pet_config_id":3,"fingerprint":"f","pet_id":"cat","builtin":false})";

}  // namespace

TEST(PetReplies, ListDefaultsAndEntryErrorsFailTheWholeList) {
  auto empty = parse_pet_list(R"({"pets":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->total, 0u);
  EXPECT_FALSE(empty->has_more);
  EXPECT_FALSE(empty->active_user_pet_id);

  // 18446744073709551615 is 2^64 - 1, the top of an unsigned 64-bit total. The -2 needs a signed
  // id, and the unknown key extra must not fail the read.
  auto full = parse_pet_list(R"({"pets":[)" + kEntry + R"(],"total":18446744073709551615,"has_more":true,)"
                             R"("active_user_pet_id":-2,"extra":[1]})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->pets.size(), 1u);
  EXPECT_EQ(full->pets[0].user_pet_id, 7);
  EXPECT_EQ(full->total, 18446744073709551615u);
  EXPECT_TRUE(full->has_more);
  EXPECT_EQ(full->active_user_pet_id, -2);

  const std::string no_fingerprint = R"({"user_pet_id":8,"pet_config_id":3,"pet_id":"dog","builtin":false})";
  // 4294967296 is 2^32, one above the largest unsigned 32-bit value. The reader has to refuse it,
  // as wrapping round would give a width of 0.
  const std::string wide = R"({"user_pet_id":8,"pet_config_id":3,"fingerprint":"g","pet_id":"dog",)"
                           R"("builtin":false,"frame_width":4294967296})";
  // For has_more and total, absent and null differ: both may be missing, but null is an error. For
  // active_user_pet_id null is accepted. A bad entry after a good one fails the whole reply.
  expect_outcomes(parse_pet_list, {
                                      {R"({"pets":[],"has_more":null})", "invalid type: null"},
                                      {R"({"pets":[],"total":null})", "invalid type: null"},
                                      {"{}", "missing field `pets`"},
                                      {R"({"pets":[)" + kEntry + "," + no_fingerprint + "]}", "missing field `fingerprint`"},
                                      {R"({"pets":[)" + wide + "]}", "invalid value"},
                                      {R"({"pets":[],"active_user_pet_id":null})", "ok"},
                                  });
}

TEST(PetReplies, SyncResolveUploadTargetPasswordAndErrorBodies) {
  auto sync = parse_pet_sync_resp(R"({"need_upload":true,"user_pet_id":7,"pet_config_id":9})");
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_TRUE(sync->need_upload);
  EXPECT_EQ(sync->user_pet_id, 7);
  EXPECT_EQ(sync->pet_config_id, 9);
  expect_outcomes(parse_pet_sync_resp, {{R"({"need_upload":true,"user_pet_id":7})", "missing field `pet_config_id`"}});
  EXPECT_EQ(parse_pet_resolve(R"({"url":"https://x/p.zip"})")->url, "https://x/p.zip");

  // An absent password and a null one both read as no password here, while the password reader
  // below fails on either and accepts an empty string.
  for (const std::string body : {R"({"put_url":"u","key":"k"})", R"({"put_url":"u","key":"k","zip_password":null})"}) {
    auto target = parse_pet_upload_target(body);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->put_url, "u");
    EXPECT_EQ(target->key, "k");
    EXPECT_FALSE(target->zip_password) << body;
  }
  EXPECT_EQ(parse_pet_upload_target(R"({"put_url":"u","key":"k","zip_password":"pw"})")->zip_password, "pw");
  expect_outcomes(parse_pet_zip_password, {{R"({"put_url":"u","key":"k"})", "missing field `zip_password`"},
                                           {R"({"put_url":"u","key":"k","zip_password":null})", "invalid type: null"},
                                           {R"({"zip_password":""})", "ok"}});

  // An object without the key still reads, with error unset; text that is not JSON fails the read
  // itself.
  EXPECT_FALSE(parse_error_resp("{}")->error);
  EXPECT_EQ(parse_error_resp(R"({"error":"busy"})")->error, "busy");
  EXPECT_FALSE(parse_error_resp("not json"));
}

// Known delete errors become a fixed sentence, an unknown one such as busy is passed on after the
// prefix, and a body without an error falls back to the status line. For a sync, 409 gives the
// bare error or conflict with no prefix, so pet_deleted can be compared as it stands; the same
// body with status 500 gets the prefix.
TEST(PetFailureTexts, DeleteAndSyncReadTheErrorBody) {
  struct Case {
    bool sync;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {false, 404, R"({"error":"pet not found"})", "同步删除宠物失败: 宠物不存在或已删除"},
      {false, 404, R"({"error":"sql: no rows in result set"})", "同步删除宠物失败: 宠物不存在或已删除"},
      {false, 409, R"({"error":"last_pet"})", "同步删除宠物失败: 至少保留一个宠物"},
      {false, 409, R"({"error":"busy"})", "同步删除宠物失败: busy"},
      {false, 404, "<html>not json</html>", "同步删除宠物失败: HTTP 404 Not Found"},
      {false, 404, "{}", "同步删除宠物失败: HTTP 404 Not Found"},
      {false, 599, "", "同步删除宠物失败: HTTP 599 <unknown status code>"},
      {true, 409, R"({"error":"pet_deleted"})", "pet_deleted"},
      {true, 409, "", "conflict"},
      {true, 409, "{}", "conflict"},
      {true, 500, R"({"error":"pet_deleted"})", "同步宠物失败: pet_deleted"},
      {true, 500, "", "同步宠物失败: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sync ? pet_sync_failure(c.status, c.body) : pet_delete_failure(c.status, c.body), c.want)
        << c.status << " " << c.body;
  }
}

TEST(PetRequests, ReachTheServiceAsBuilt) {
  FakeAccountService service;
  const std::string base = service.base_url();
  net::HttpClient client;
  PetSyncBody sync;
  sync.fingerprint = "f";
  sync.pet_id = "cat";
  sync.display_name = "Cat";
  sync.description = "d";
  // The optional fields not set here must arrive as explicit nulls in the body, not be left out.
  sync.states = {"idle"};
  sync.file_bytes = 1234;

  // The binary package is built with its length, 6, because it holds a NUL that would otherwise
  // end the string after four bytes.
  const std::vector<net::Request> requests = {
      pet_list_request(base, "tok", 20),
      pet_resolve_request(base, "tok", "https://x.y/a b?c=d&e"),
      pet_sync_request(base, "tok", sync),
      pet_upload_credential_request(base, "tok", "f", "Cat"),
      pet_zip_password_request(base, "tok", "Cat"),
      pet_confirm_request(base, "tok", "f", "Cat", "k", "pw"),
      pet_active_request(base, "tok", 7),
      pet_delete_request(base, "tok", 7),
      pet_package_put_request(service.url("/storage/p.zip"), std::string("PK\x03\x04\0\xff", 6)),
      pet_download_request(service.url("/files/p.zip")),
  };
  // Success here means that some reply came back. The status is not looked at, as no answers are
  // scripted.
  for (const auto& r : requests) {
    auto response = run_awaitable(client.send(r));
    ASSERT_TRUE(response) << r.url << ": " << response.error();
  }

  // Bodies are compared as text, so key order and nulls count. The bearer flag is false for the
  // package upload and download, which must not carry the account's token.
  struct Want {
    std::string method, target, body, content_type;
    bool bearer;
  } want[] = {
      {"GET", "/pets/list?limit=10&offset=20", "", "", true},
      {"GET", "/pets/resolve?url=https%3A%2F%2Fx.y%2Fa+b%3Fc%3Dd%26e", "", "", true},
      {"POST", "/pets/sync",
       R"({"author":null,"builtin":false,"description":"d","display_name":"Cat","file_bytes":1234,"fingerprint":"f",)"
       R"("fps":null,"frame_height":null,"frame_width":null,"pet_id":"cat","restore":false,"source_url":null,)"
       R"("spritesheet_path":null,"states":["idle"]})",
       "application/json", true},
      {"POST", "/upload/credential", R"({"content_type":"application/zip","fingerprint":"f","kind":"pet","pet_name":"Cat"})",
       "application/json", true},
      {"POST", "/upload/credential",
       R"({"content_type":"application/zip","kind":"pet","password_only":true,"pet_name":"Cat"})", "application/json",
       true},
      {"POST", "/pets/confirm", R"({"fingerprint":"f","key":"k","pet_name":"Cat","zip_password":"pw"})",
       "application/json", true},
      {"POST", "/pets/active", R"({"user_pet_id":7})", "application/json", true},
      {"POST", "/pets/7/delete", "", "", true},
      {"PUT", "/storage/p.zip", std::string("PK\x03\x04\0\xff", 6), "application/zip", false},
      {"GET", "/files/p.zip", "", "", false},
  };
  const auto got = service.requests();
  // This has to stop the test on a mismatch, since the loop indexes want by the number of received
  // requests.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].header("Content-Type").value_or(""), want[i].content_type);
    EXPECT_EQ(got[i].header("Authorization").value_or(""), want[i].bearer ? "Bearer tok" : "");
  }
}
