// The pet library's exchanges with the account through `nimbet --headless`: installing a pet
// from a package address on the fake account service, listing it after the sync, and choosing
// it as the active pet with no phone link up.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/fake_account_service.h"
#include "fakes/port_lock.h"
#include "pets/pet_fixture.h"
#include "pets/zededu_manager.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

// The payloads of one event among the lines the program printed.
std::vector<std::string> payloads(const std::string& out, const std::string& event) {
  // Splits the output at newlines and also takes a last line without one. Parsing runs with
  // exceptions off, so plain log lines become discarded values that fail is_object() and are
  // skipped. The payload is read as a string, so this suits only events that carry one.
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.value("event", "") == event) found.push_back(line["payload"].get<std::string>());
    start = end + 1;
  }
  return found;
}

}  // namespace

// Three commands build on each other in one program run: the install yields account pet id 31, the
// list ties that entry to the local fox, and choosing fox sends 31 back. The service's answers are
// scripted before the command that needs them.
TEST(PetLibraryE2E, InstallListAndChooseThroughTheHeadlessProgram) {
  Port7337Lock port_lock;
  Folders f;
  FakeAccountService service;
  fs::create_directories(f.app_dir());
  // Written before the program starts, so it comes up signed in as user 7. The file holds a
  // refresh token but no access token; that one has to come from /auth/refresh.
  nimbet::files::write_atomic(f.app_dir() / "account.json",
                              R"({"user_id":"7","device_uuid":"d-1","refresh_token":"r1","roster":{},)"
                              R"("display_name":null,"avatar_url":null,"has_ios":false})");
  const std::string token = FakeAccountService::jwt(4'000'000'000, 7);
  // Several refresh answers are queued so that a repeated refresh during the run still gets the
  // same access token.
  for (int i = 0; i < 3; ++i) {
    service.script("POST", "/auth/refresh",
                   Answer::json(200, nlohmann::json{{"access_token", token}, {"refresh_token", "r2"}, {"user_id", 7}}.dump()));
  }
  service.script("GET", "/files/fox.zip", Answer::text(200, pet_package("fox"), "application/zip"));
  // Two answers for the same address, used in order: the first credential reply carries the zip
  // password, the second the upload address. Between them the sync reply asks for an upload and
  // assigns the ids 31 and 41.
  service.script("POST", "/upload/credential", Answer::json(200, R"({"zip_password":"pw1"})"));
  service.script("POST", "/pets/sync", Answer::json(200, R"({"need_upload":true,"user_pet_id":31,"pet_config_id":41})"));
  service.script("POST", "/upload/credential",
                 Answer::json(200, nlohmann::json{{"put_url", service.url("/storage/put")}, {"key", "k"}}.dump()));
  service.script("PUT", "/storage/put", Answer::text(200, ""));
  service.script("POST", "/pets/confirm", Answer::json(200, "{}"));

  Child c(f.options({{"NT_SERVER_URL", service.base_url()}, {"NT_DEBUG_LOG", "1"}}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();

  c.write_stdin(R"({"id":1,"cmd":"zededu_install","args":{"url":")" + service.url("/files/fox.zip") + "\"}}\n");
  auto installed = c.wait_for_line("{\"id\":1,");
  ASSERT_TRUE(installed) << c.out_so_far() << c.err_so_far();
  const auto reply = nlohmann::json::parse(*installed);
  // Collected only for the failure message, to show how far the install got with the service.
  std::string seen;
  for (const auto& r : service.requests()) seen += r.method + " " + r.target + "\n";
  ASSERT_TRUE(reply.contains("ok")) << *installed << seen;
  EXPECT_EQ(reply["ok"]["meta"]["id"], "fox");
  EXPECT_EQ(reply["ok"]["sync"]["user_pet_id"], 31);
  // Read after the reply has arrived, when the progress events are already printed; the comparison
  // fixes both their order and their number.
  EXPECT_EQ(payloads(c.out_so_far(), "zededu:install-progress"), (std::vector<std::string>{"resolve", "download", "sync", "done"}));
  const auto put = service.requests_to("PUT", "/storage/put").at(0);
  // The fingerprint is the SHA-256 of the bytes that were uploaded, so it is computed from the PUT
  // body and not from the package served for download.
  const std::string fingerprint = nimbet::pets::sha256_hex(put.body);
  EXPECT_EQ(reply["ok"]["sync"]["fingerprint"], fingerprint);
  EXPECT_TRUE(fs::exists(f.app_dir() / "pets" / "fox" / "sync.json"));

  // The sync registers the built-in packages, then reads the account's list.
  service.script("POST", "/pets/sync", Answer::json(200, R"({"need_upload":false,"user_pet_id":1,"pet_config_id":1})"));
  service.script("POST", "/pets/sync", Answer::json(200, R"({"need_upload":false,"user_pet_id":1,"pet_config_id":1})"));
  // The fox entry repeats the fingerprint of the uploaded bytes along with ids 31 and 41, so it
  // describes the pet just installed. has_more is false, so one page is enough, and the request
  // count below checks that no second one is fetched.
  service.script("GET", "/pets/list",
                 Answer::json(200, nlohmann::json{{"pets",
                                                   {{{"user_pet_id", 31},
                                                     {"pet_config_id", 41},
                                                     {"fingerprint", fingerprint},
                                                     {"pet_id", "fox"},
                                                     {"builtin", false},
                                                     {"zip_password", "pw1"}},
                                                    {{"user_pet_id", 1},
                                                     {"pet_config_id", 1},
                                                     {"fingerprint", "x"},
                                                     {"pet_id", "blob"},
                                                     {"builtin", true}}}},
                                                  {"has_more", false}}
                                       .dump()));
  c.write_stdin(R"({"id":2,"cmd":"zededu_list","args":{}})" "\n");
  auto listed = c.wait_for_line("{\"id\":2,");
  ASSERT_TRUE(listed) << c.out_so_far();
  // The flag keeps the check from passing emptily: without fox in the list, the expectation inside
  // the loop would never run.
  bool fox_listed = false;
  // Kept in a named variable because the loop refers to an element inside it; looping over a part
  // of a temporary would leave a dangling reference.
  const auto listed_reply = nlohmann::json::parse(*listed);
  for (const auto& pet : listed_reply["ok"]) {
    if (pet["meta"]["id"] != "fox") continue;
    fox_listed = true;
    EXPECT_EQ(pet["sync"]["owner_account_id"], "7");
  }
  EXPECT_TRUE(fox_listed) << *listed;
  EXPECT_EQ(service.requests_to("GET", "/pets/list").size(), 1u);

  service.script("POST", "/pets/active", Answer::json(200, "{}"));
  c.write_stdin(R"({"id":3,"cmd":"zededu_set_active","args":{"id":"fox"}})" "\n");
  EXPECT_EQ(c.wait_for_line("{\"id\":3,"), "{\"id\":3,\"ok\":null}") << c.out_so_far();
  EXPECT_TRUE(c.wait_for_line(R"({"event":"pet:changed","payload":"fox"})")) << c.out_so_far();
  // Having no phone link does not fail the command: the reply is still ok and the change event is
  // still sent, while the missed push is only logged.
  EXPECT_TRUE(c.wait_for_err("[zededu] active-pet push not delivered: no link up (BLE down, relay not connected)"))
      << c.err_so_far();
  const auto active = service.requests_to("POST", "/pets/active");
  ASSERT_EQ(active.size(), 1u);
  // The account knows the pet by the id from its sync reply, 31, not by the local name fox.
  EXPECT_EQ(active[0].body, R"({"user_pet_id":31})");
  // The request carries the access token handed out by the refresh, not the refresh token stored
  // in account.json.
  EXPECT_EQ(active[0].header("Authorization"), "Bearer " + token);

  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
}
