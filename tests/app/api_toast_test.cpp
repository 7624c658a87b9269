/*
 * Checks that an HTTP reply with an error status and a string toast field raises a server:toast
 * event, while the reply itself passes through unchanged. The event goes out through the app
 * handle registered in a process-wide slot, which Slot fills or leaves empty as asked and clears
 * afterwards.
 */
#include <gtest/gtest.h>

#include "app/api_toast.h"
#include "app/app_handle.h"
#include "core/clock.h"
#include "core/event_sink.h"

using namespace nimbet;
using namespace nimbet::app;

namespace {

net::Response response(int status, Result<std::string> body) {
  return net::Response{.status = status, .headers = {}, .body = std::move(body)};
}

struct Slot {
  ManualClock clock;
  RecordingEventSink events;
  AppHandle app{events, clock, "/tmp/nimbet-data", "/tmp/nimbet-home"};
  explicit Slot(bool filled) {
    reset_app_handle_slot_for_tests();
    if (filled) fill_app_handle_slot(&app);
  }
  // Runs before app is destroyed, so the slot does not keep a pointer to a dead handle.
  ~Slot() { reset_app_handle_slot_for_tests(); }
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    // An event with no window named leaves the part before the bar empty, as the expected strings
    // show.
    for (const auto& e : events.named("server:toast")) out.push_back(e.window + "|" + e.payload);
    return out;
  }
};

}  // namespace

TEST(ApiToast, OnlyAnErrorWithAStringToastShowsIt) {
  // The body must be one valid JSON object: trailing text or a second toast key suppresses the
  // event even at status 400, while an empty toast string still raises it.
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {401, R"({"error":"expired","toast":"登录已过期"})", {R"(|{"msg":"登录已过期","tone":"error"})"}},
      {500, R"( {"toast":""} )", {R"(|{"msg":"","tone":"error"})"}},
      {599, R"({"toast":"a\nb"})", {R"(|{"msg":"a\nb","tone":"error"})"}},
      {200, R"({"toast":"fine"})", {}},
      {299, R"({"toast":"fine"})", {}},
      {400, R"({"toast":null})", {}},
      {400, R"({"error":"x"})", {}},
      {400, R"({"toast":5})", {}},
      {400, R"(["toast"])", {}},
      {502, "<html><body>Bad Gateway</body></html>", {}},
      {400, R"({"toast":"x"} trailing)", {}},
      {400, R"({"toast":"a","toast":"b"})", {}},
      {400, "", {}},
  };
  for (const auto& c : cases) {
    Slot slot(true);
    auto r = read_response_with_toast(response(c.status, c.body));
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(slot.toasts(), c.want) << c.status << " " << c.body;
  }
}

TEST(ApiToast, NothingIsShownBeforeTheHandleIsRegisteredOrWhenTheBodyFails) {
  {
    Slot slot(false);
    auto r = read_response_with_toast(response(401, R"({"toast":"t"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(slot.events.events().empty());
  }
  {
    Slot slot(true);
    // With no body to parse, the transfer error is handed on and no toast appears.
    auto r = read_response_with_toast(response(401, fail("Transferred a partial file")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transferred a partial file");
    EXPECT_TRUE(slot.events.events().empty());
  }
}
