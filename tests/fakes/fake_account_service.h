// The maker's account service, as far as tests need it: GET /app/latest-version answers what
// the test scripts (by default {"latest_version":"0.1.0"}); any other request gets 404.
// Every request is recorded.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "fakes/scripted_http_server.h"

namespace nimbet::test {

class FakeAccountService {
 public:
  FakeAccountService();
  // The whole reply of the latest-version query, raw bytes allowed (raw_reply).
  void set_latest_version(Script reply);
  std::string base_url() const { return server_.base_url(); }
  std::vector<HttpRequest> requests() { return server_.requests(); }

 private:
  std::mutex mu_;
  Script latest_;
  ScriptedHttpServer server_;
};

}  // namespace nimbet::test
