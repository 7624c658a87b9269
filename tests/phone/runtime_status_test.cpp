/*
 * Tests how the phone link and the relay are folded into one transport status, and how that status
 * reaches the window in state:change and runtime:status events. World builds an app with the
 * objects these calls look up, and a test can leave one out to reach the fallback or the error
 * path. The coroutines run to their end through run_awaitable, after which the tests read the
 * recorded events, the returned status or the captured log. emit_state_change falls back to the
 * caller's payload, while build_runtime_status returns an error that emit_runtime_status logs.
 */
#include <gtest/gtest.h>

#include "account/account.h"
#include "ble/ble_manager.h"
#include "core/json_write.h"
#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/fake_session_probe.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "relay/network_transport.h"
#include "phone/runtime_status.h"
#include "state/state_engine.h"

using namespace nimbet;
using nimbet::test::run_awaitable;
using relay::RelayStatus;

namespace {

// The error matters for a relay that is down: with one the status says relay_error, without one
// waiting_retry.
RelayStatus relay_in(std::string state, std::optional<std::string> error = std::nullopt) {
  RelayStatus s;
  s.state = std::move(state);
  s.last_error = std::move(error);
  return s;
}

// The two overloads throw different texts, so a logged message shows which of them was called.
class ThrowingSink final : public EventSink {
 public:
  void emit_text(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
  void emit_text_to(std::string_view, std::string_view, std::string) override { throw std::runtime_error("gone"); }
};

// The clock and the events come first because members are built in declaration order and the later
// ones take them. No account manager is registered, so the account counts as unbound until a test
// adds one.
struct World {
  ManualClock clock;
  RecordingEventSink events;
  app::AppHandle app{events, clock, "/tmp/nimbet-data", "/tmp/nimbet-home"};
  test::FakeLink link{nullptr, &clock};
  std::shared_ptr<ble::BleManager> ble = link.manager;
  std::shared_ptr<relay::NetworkTransport> transport = std::make_shared<relay::NetworkTransport>();
  std::shared_ptr<state::StateEngine> engine =
      std::make_shared<state::StateEngine>(clock, std::make_unique<test::FakeSessionProbe>());
  // A flag set to false only leaves the object unregistered. It still exists in the member, but
  // the app cannot find it.
  World(bool with_ble = true, bool with_transport = true) {
    if (with_ble) app.manage(ble);
    if (with_transport) app.manage(transport);
    app.manage(engine);
  }
};

}  // namespace

TEST(TransportStatus, Table) {
  using ble::BleState;
  struct Case {
    BleState link;
    RelayStatus relay;
    // Changes nothing but the lifecycle reason: with both links connected and no account, the
    // active transport is still hybrid.
    bool bound;
    std::string active;
    bool reachable;
    // A connected transport decides first, then a connecting relay, then the phase of the phone
    // link, then a relay error. So a handshake beside a connecting relay gives relay_connecting,
    // while a handshake beside a failed relay gives ble_handshaking.
    std::string reason;
    // Speaks of the relay alone. An unbound account overrides even a connected relay, and an error
    // turns waiting_retry into relay_error whatever the phone link does.
    std::string lifecycle;
  };
  const std::vector<Case> cases = {
      {BleState::Connected, relay_in("connected"), true, "hybrid", true, "hybrid_connected", "relay_connected"},
      {BleState::Connected, relay_in("disconnected"), true, "ble", true, "ble_connected", "waiting_retry"},
      {BleState::Disconnected, relay_in("connected"), true, "relay", true, "relay_connected", "relay_connected"},
      {BleState::Handshaking, relay_in("connecting"), true, "none", false, "relay_connecting", "relay_connecting"},
      {BleState::Scanning, relay_in("disconnected"), true, "none", false, "ble_scanning", "waiting_retry"},
      {BleState::Connecting, relay_in("disconnected"), true, "none", false, "ble_connecting", "waiting_retry"},
      {BleState::Handshaking, relay_in("disconnected", "boom"), true, "none", false, "ble_handshaking", "relay_error"},
      {BleState::Disconnected, relay_in("disconnected", "boom"), true, "none", false, "relay_error", "relay_error"},
      {BleState::Disconnected, relay_in("disconnected"), true, "none", false, "no_ios_link", "waiting_retry"},
      {BleState::Disconnected, relay_in("disconnected"), false, "none", false, "no_ios_link", "account_unbound"},
      {BleState::Connected, relay_in("connected"), false, "hybrid", true, "hybrid_connected", "account_unbound"},
  };
  for (const auto& c : cases) {
    const auto t = relay::transport_status(c.link, c.relay, c.bound);
    const std::string label = std::string(ble::ble_state_name(c.link)) + "/" + c.relay.state;
    EXPECT_EQ(t.ble_state, ble::ble_state_name(c.link)) << label;
    EXPECT_EQ(t.relay_state, c.relay.state) << label;
    EXPECT_EQ(t.active_transport, c.active) << label;
    EXPECT_EQ(t.ios_reachable, c.reachable) << label;
    EXPECT_EQ(t.reason, c.reason) << label;
    EXPECT_EQ(t.relay_lifecycle_reason, c.lifecycle) << label;
  }
}

TEST(TransportStatus, WritersKeepTheirKeyOrderAndCopyTheRelayFields) {
  // Comparing the whole text fixes the key order and shows that unset fields are written as null,
  // not left out.
  EXPECT_EQ(json::compact(relay::relay_status_json(RelayStatus{})),
            R"({"state":"disconnected","endpoint":null,"last_error":null,"last_connected_at":null,)"
            R"("last_disconnected_at":null,"reconnect_attempts":0,"last_redirect":null})");
  RelayStatus s;
  s.state = "connected";
  s.endpoint = "gw1:443";
  s.last_connected_at = 1700;
  // A negative time is copied as it is, with no clamping to zero.
  s.last_disconnected_at = -5;
  s.reconnect_attempts = 3;
  // In the JSON this value puts a closing parenthesis right before a quote, which would end a
  // plain raw string; hence the custom delimiter in the expected text.
  s.last_redirect = "a -> b (g)";
  EXPECT_EQ(json::compact(relay::transport_status_json(relay::transport_status(ble::BleState::Disconnected, s, true))),
            R"({"ble_state":"disconnected","relay_state":"connected","active_transport":"relay","ios_reachable":true,)"
            R"("reason":"relay_connected","relay_endpoint":"gw1:443","relay_last_error":null,)"
            R"("relay_last_connected_at":1700,"relay_last_disconnected_at":-5,"relay_reconnect_attempts":3,)"
            R"x("relay_last_redirect":"a -> b (g)","relay_lifecycle_reason":"relay_connected"})x");
}

TEST(EmitStateChange, AddsTheTransportKeysOverTheCallersOnes) {
  World w;
  // Two of these eight keys, reason and ble_state, are also transport keys and get overwritten.
  // With the twelve transport keys the event has 8 + 12 - 2 = 18.
  nlohmann::json payload = {{"state", "done"},   {"tool", nullptr}, {"detail", nullptr}, {"source", "claude"},
                            {"path", "/tmp/p"}, {"cwd", "/tmp/p"}, {"reason", "mine"}, {"ble_state", "mine"}};
  run_awaitable(phone::emit_state_change(w.app, payload));
  auto events = w.events.named("state:change");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "");
  // The keys come out in alphabetical order because a nlohmann::json object is sorted by key.
  EXPECT_EQ(events[0].payload,
            R"({"active_transport":"none","ble_state":"disconnected","cwd":"/tmp/p","detail":null,"ios_reachable":false,)"
            R"("path":"/tmp/p","reason":"no_ios_link","relay_endpoint":null,"relay_last_connected_at":null,)"
            R"("relay_last_disconnected_at":null,"relay_last_error":null,"relay_last_redirect":null,)"
            R"("relay_lifecycle_reason":"account_unbound","relay_reconnect_attempts":0,"relay_state":"disconnected",)"
            R"("source":"claude","state":"done","tool":null})");

  // A bound account, a linked phone and a connected relay.
  test::TempDir data;
  // The account is registered only after the first event, and the second event already reports it
  // as bound, so the manager is looked up on each call.
  ASSERT_TRUE(account::save_account_file(data.path(), {.user_id = "u1", .device_uuid = "dev-1"}));
  w.app.manage(account::new_account_manager(data.path(), w.clock));
  w.link.link_up();
  w.transport->set_status(relay_in("connected"));
  // Drops the first event, so that index 0 below is the new one.
  w.events.clear();
  run_awaitable(phone::emit_state_change(w.app, {{"state", "idle"}}));
  auto j = w.events.named("state:change").at(0).json();
  EXPECT_EQ(j["active_transport"], "hybrid");
  EXPECT_EQ(j["ios_reachable"], true);
  EXPECT_EQ(j["reason"], "hybrid_connected");
  EXPECT_EQ(j["relay_lifecycle_reason"], "relay_connected");
}

TEST(EmitStateChange, OtherPayloadsAndMissingObjectsGoOutAsGiven) {
  // Null, a string and an array have no keys to add to, so they are emitted unchanged even with
  // both links registered.
  for (const auto& payload : {nlohmann::json(nullptr), nlohmann::json("text"), nlohmann::json::array({1, 2})}) {
    World w;
    run_awaitable(phone::emit_state_change(w.app, payload));
    EXPECT_EQ(w.events.named("state:change").at(0).payload, json::compact(payload));
  }
  const nlohmann::json six = {{"state", "idle"}, {"tool", nullptr}, {"detail", nullptr},
                              {"source", "x"},   {"path", nullptr}, {"cwd", nullptr}};
  // The transport keys need the link and the transport together; with either one missing, none is
  // added.
  for (auto [with_ble, with_transport] : {std::pair{false, true}, std::pair{true, false}}) {
    World w(with_ble, with_transport);
    run_awaitable(phone::emit_state_change(w.app, six));
    const auto text = w.events.named("state:change").at(0).payload;
    EXPECT_EQ(text, json::compact(six));
    // active_transport would sort before cwd, so this start shows that no transport key came in.
    EXPECT_TRUE(text.starts_with(R"({"cwd")")) << text;
  }
  // A window that rejects the event changes nothing for the caller.
  ManualClock clock;
  ThrowingSink sink;
  app::AppHandle app(sink, clock, "/tmp/d", "/tmp/h");
  log::Capture cap;
  EXPECT_NO_THROW(run_awaitable(phone::emit_state_change(app, six)));
  // The sink's exception is swallowed without a log entry, unlike in emit_runtime_status, which
  // logs a warning.
  EXPECT_TRUE(cap.entries().empty());
}

TEST(EmitStateChange, TheLinkTestDecidesTheLinkState) {
  World w;
  w.link.link_up();
  // The manager believes it is connected, but the platform says no. Emitting asks the platform
  // once, and the negative answer also moves the manager itself to Disconnected, not just the
  // reported text.
  w.link.phone->on_is_connected(platform::FakeOutcome::answer(false));  // a stale link found by the check
  run_awaitable(phone::emit_state_change(w.app, {{"state", "idle"}}));
  EXPECT_EQ(w.link.phone->is_connected_calls(), 1);
  EXPECT_EQ(w.events.named("state:change").at(0).json()["ble_state"], "disconnected");
  EXPECT_EQ(w.ble->state(), ble::BleState::Disconnected);
}

TEST(RuntimeStatus, WithoutAPrimarySession) {
  World w;
  auto s = run_awaitable(phone::build_runtime_status(w.app));
  ASSERT_TRUE(s) << s.error();
  // This writer keeps its own field order, starting with state, while runtime_status_value gives a
  // sorted object.
  EXPECT_EQ(phone::runtime_status_json(*s),
            R"({"state":"idle","tool":null,"detail":null,"source":"desktop","path":null,"cwd":null,"session_id":null,)"
            R"("ble_state":"disconnected","relay_state":"disconnected","active_transport":"none","ios_reachable":false,)"
            R"("reason":"no_ios_link","relay_endpoint":null,"relay_last_error":null,"relay_last_connected_at":null,)"
            R"("relay_last_disconnected_at":null,"relay_reconnect_attempts":0,"relay_last_redirect":null,)"
            R"("relay_lifecycle_reason":"account_unbound"})");
  const auto sorted = json::compact(phone::runtime_status_value(*s));
  EXPECT_TRUE(sorted.starts_with(R"({"active_transport":"none")")) << sorted;
  // Seven session fields plus the twelve transport fields.
  EXPECT_EQ(phone::runtime_status_value(*s).size(), 19u);

  // Five minutes after the last event there is no primary session, but the cached state stays.
  state::RawHookEvent e;
  e.source = "claude";
  e.event = "PreToolUse";
  e.session_id = "s1";
  w.engine->ingest(e);
  // 300,000 ms is exactly five minutes, so a session at the limit itself no longer counts as
  // primary.
  w.clock.advance_ms(300'000);
  s = run_awaitable(phone::build_runtime_status(w.app));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "working");
  // State and source come apart here: the state is the cached one, while the source falls back to
  // desktop because no session supplies it.
  EXPECT_EQ(s->source, "desktop");
  EXPECT_FALSE(s->session_id);
}

TEST(RuntimeStatus, WithAPrimarySessionInApproval) {
  World w;
  state::RawHookEvent e;
  e.source = "claude";
  e.event = "PermissionRequest";
  e.session_id = "s1";
  e.tool_name = "Bash";
  e.cwd = "/work/F";
  w.engine->ingest(e);
  auto s = run_awaitable(phone::build_runtime_status(w.app));
  ASSERT_TRUE(s);
  auto j = phone::runtime_status_object(*s);
  EXPECT_EQ(j["state"], "approval");
  EXPECT_EQ(j["tool"], "Bash");
  EXPECT_EQ(j["detail"], nullptr);
  EXPECT_EQ(j["source"], "claude");
  // The event carried only a cwd, and it fills both path and cwd.
  EXPECT_EQ(j["path"], "/work/F");
  EXPECT_EQ(j["cwd"], "/work/F");
  // The id is the source and the event's own session id joined by a colon.
  EXPECT_EQ(j["session_id"], "claude:s1");
}

TEST(RuntimeStatus, FailuresAreLoggedAndNothingIsEmitted) {
  {
    World w(true, false);
    log::Capture cap;
    // Building returns its error without logging. The capture is already running, so the single
    // entry counted below comes from the emit call.
    auto s = run_awaitable(phone::build_runtime_status(w.app));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "runtime link state is not initialized");
    run_awaitable(phone::emit_runtime_status(w.app));
    EXPECT_TRUE(w.events.events().empty());
    auto entries = cap.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].target, "app_lib::runtime_status");
    EXPECT_EQ(entries[0].level, spdlog::level::warn);
    EXPECT_EQ(entries[0].text, "build runtime status failed: runtime link state is not initialized");
  }
  {
    World w;
    run_awaitable(phone::emit_runtime_status(w.app));
    auto ev = w.events.named("runtime:status");
    ASSERT_EQ(ev.size(), 1u);
    // The event text has the writer's field order; a sorted object would start with
    // active_transport.
    EXPECT_TRUE(ev[0].payload.starts_with(R"({"state":"idle","tool":null)")) << ev[0].payload;
  }
  {
    ManualClock clock;
    ThrowingSink sink;
    app::AppHandle app(sink, clock, "/tmp/d", "/tmp/h");
    test::FakeLink link;
    // All three objects are registered, so building succeeds and the sink is what fails.
    app.manage(link.manager);
    app.manage(std::make_shared<relay::NetworkTransport>());
    app.manage(std::make_shared<state::StateEngine>(clock, std::make_unique<test::FakeSessionProbe>()));
    log::Capture cap;
    run_awaitable(phone::emit_runtime_status(app));
    // The exception stays inside the emit call and its text ends up in the log.
    EXPECT_EQ(cap.texts("app_lib::runtime_status"), std::vector<std::string>{"emit runtime:status failed: window gone"});
  }
}
