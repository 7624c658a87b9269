#include "fakes/fake_account_service.h"

namespace nimbet::test {

FakeAccountService::FakeAccountService()
    : latest_(http_reply(200, R"({"latest_version":"0.1.0"})")), server_([this](const HttpRequest& req) {
        if (req.method == "GET" && req.path.starts_with("/app/latest-version")) {
          std::lock_guard lk(mu_);
          return latest_;
        }
        return http_reply(404, R"({"error":"not found"})");
      }) {}

void FakeAccountService::set_latest_version(Script reply) {
  std::lock_guard lk(mu_);
  latest_ = std::move(reply);
}

}  // namespace nimbet::test
