/*
 * Checks what announce_decision tells the rest of the application once a permission request is
 * settled. Allow and deny set the request's session to working, while a passthrough leaves it
 * waiting for approval. Then state:change goes to the window, a payload to the phone, and
 * approval:update to the window, in that order, and a failed send does not stop the sequence. The
 * announced state is the global one over the live sessions, except that a passthrough announces
 * "approval"; the message comes from the transcript or, failing that, from a summary of the tool
 * input.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "fakes/run_awaitable.h"
#include "permission/permission_resolve.h"
#include "permission_rig.h"

using namespace nimbet;
using namespace nimbet::permission;
using Json = nlohmann::json;
using test::request;

namespace {

using Line = std::pair<spdlog::level::level_enum, std::string>;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

class AnnounceTest : public ::testing::Test {
 protected:
  test::PermissionRig rig;
  log::Capture capture;
  PermissionRequest req = request("claude", "S", "Bash", "t1", Json{{"command", "rm -rf build"}});

  // Runs the announcement to its end, so its effects can be checked at once. It reads req at the
  // time of the call; tests change req first to announce for another session or source.
  void announce(const std::string& behavior, std::optional<std::string> cwd = std::string("/w")) {
    test::run_awaitable(announce_decision(rig.state, req, behavior, cwd));
  }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& e : capture.entries())
      if (e.target == kResolveLogTarget) out.emplace_back(e.level, e.text);
    return out;
  }
  // Keys have the form "source:session", such as "claude:S". An unknown key fails the test, but a
  // value is still returned: GoogleTest's fatal assertions need a void function, so ADD_FAILURE is
  // used.
  state::SessionState state_of(const std::string& key) const {
    for (const auto& s : rig.engine.live_sessions())
      if (s.id == key) return s.state;
    ADD_FAILURE() << "no session " << key;
    return state::SessionState::Offline;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : rig.events.events()) out.push_back(e.name);
    return out;
  }
  // Sends are counted from the start of the test and survive rig.events.clear(), so the index
  // keeps growing over several announcements. An index past the last send throws from at().
  Json phone(std::size_t i = 0) const { return Json::parse(rig.sent().at(i).line); }
};

TEST_F(AnnounceTest, EachBehaviorInOrder) {
  const struct {
    std::string behavior;
    state::SessionState after;
    const char* announced;
    const char* event;
  } cases[] = {
      {"allow", state::SessionState::Working, "working", "PermissionResolved"},
      {"deny", state::SessionState::Working, "working", "PermissionResolved"},
      {"passthrough", state::SessionState::Approval, "approval", "PermissionPassedToClient"},
  };
  // All three cases run on one rig. The hook event inside the loop brings the session back to
  // Approval after an allow or deny has set it to Working.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    rig.events.clear();
    capture.clear();
    rig.event("claude", "S", "PermissionRequest", "/w");
    ASSERT_EQ(state_of("claude:S"), state::SessionState::Approval);
    const auto sent_before = rig.sent().size();

    announce(c.behavior);

    EXPECT_EQ(state_of("claude:S"), c.after);
    // The whole list is compared. As the events were cleared before the hook event, this also
    // shows that feeding the engine adds no window event here.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"state:change", "approval:update"}));
    const auto events = rig.events.events();
    EXPECT_EQ(events[0].json(), Json({{"state", c.announced},
                                      {"tool", "Bash"},
                                      {"detail", "rm -rf build"},
                                      {"source", "claude"},
                                      {"path", "/w"},
                                      {"cwd", "/w"}}));
    // This event carries no data: its payload is the JSON text null.
    EXPECT_EQ(events[1].payload, "null");

    // The phone hears between the two window events.
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back().events_before, 1u);
    auto p = Json::parse(sent.back().line);
    // The time is only checked against a lower bound and then removed, so that the remaining
    // object can be compared whole; an extra or a missing member would fail.
    EXPECT_GE(p["ts"].get<int64_t>(), rig.clock.wall_ms());
    p.erase("ts");
    EXPECT_EQ(p, Json({{"state", c.announced},
                       {"event", c.event},
                       {"decision", c.behavior},
                       {"cmd", "Bash"},
                       {"msg", "rm -rf build"},
                       {"msg_kind", "assistant"},
                       {"src", "claude"},
                       {"src_abbr", "CC"},
                       {"session_id", "S"},
                       {"tool_use_id", "t1"},
                       {"pending_approvals", 0},
                       {"last_user_message", nullptr},
                       {"cwd", "/w"},
                       {"transcript_message_id", nullptr},
                       {"transcript_message_text", nullptr},
                       {"transcript_message_role", nullptr}}));

    // The log line names the global state; the session is the primary one here.
    EXPECT_EQ(lines(), (std::vector<Line>{
                           {kInfo, std::string("[CHAIN] post_permission: emitting state:change state=") +
                                       c.announced + " (post-resolve)"},
                           {kInfo, "[CHAIN] post_permission: emitting approval:update (post-resolve)"}}));
  }
}

// Follows which session sets the global state. Approval outranks error, and error outranks
// working, so settling one request need not change what is announced.
TEST_F(AnnounceTest, GlobalStateOfAnotherPrimarySession) {
  // S and S2 of one tool wait; P of another tool is in error.
  rig.event("codex", "P", "Error", "/p");
  rig.event("claude", "S2", "PermissionRequest", "/s2");
  rig.event("claude", "S", "PermissionRequest", "/w");

  // S turns to Working, S2 still waits and P is in error. The highest of the three is approval, so
  // "approval" is announced although this request was allowed.
  announce("allow");
  // Only the request's own session works again; S2 (approval) stays primary.
  EXPECT_EQ(state_of("claude:S"), state::SessionState::Working);
  EXPECT_EQ(state_of("claude:S2"), state::SessionState::Approval);
  EXPECT_EQ(rig.events.named("state:change").at(0).json()["state"], "approval");
  EXPECT_EQ(phone()["state"], "approval");

  // With S2 settled too, the error session is primary: its state is announced.
  rig.events.clear();
  capture.clear();
  // The request now names S2. Its deny leaves S and S2 working, and the error of P becomes the
  // global state.
  req.session_id = "S2";
  announce("deny");
  EXPECT_EQ(rig.events.named("state:change").at(0).json()["state"], "error");
  EXPECT_EQ(phone(1)["state"], "error");
  EXPECT_EQ(lines().at(0).second, "[CHAIN] post_permission: emitting state:change state=error (post-resolve)");

  // A passthrough announces "approval" while the line names the global state.
  rig.events.clear();
  capture.clear();
  // S2 was already set to Working by the deny, and the passthrough does not bring it back to
  // Approval. The global state therefore stays "error" in the log, while window and phone get
  // "approval".
  announce("passthrough");
  EXPECT_EQ(rig.events.named("state:change").at(0).json()["state"], "approval");
  EXPECT_EQ(phone(2)["state"], "approval");
  EXPECT_EQ(lines().at(0).second, "[CHAIN] post_permission: emitting state:change state=error (post-resolve)");
}

// The last transcript message becomes the detail only if it comes from the assistant. Otherwise
// the summary of the tool input is used, yet a user message is still sent to the phone in the
// transcript fields.
TEST_F(AnnounceTest, DetailFromTranscriptOrSummary) {
  const auto assistant_last = rig.dir.path() / "a.jsonl";
  const auto user_last = rig.dir.path() / "u.jsonl";
  // The reply " done it " is expected trimmed. Its id is the message's own "msg_1", not the uuid
  // "u2"; the user message in the other file has no such id, so its uuid "u7" is expected.
  std::ofstream(assistant_last)
      << R"({"type":"user","message":{"role":"user","content":"go"},"uuid":"u1"})" << "\n"
      << R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":" done it "}]},"uuid":"u2"})"
      << "\n";
  std::ofstream(user_last) << R"({"type":"user","message":{"role":"user","content":"why?"},"uuid":"u7"})" << "\n";

  const struct {
    const char* name;
    std::string source;
    std::optional<std::string> path;
    Json detail, id, text, role;
  } cases[] = {
      {"assistant reply", "claude", assistant_last.string(), "done it", "msg_1", "done it", "assistant"},
      {"user message: summary, transcript still sent", "claude", user_last.string(), "rm -rf build", "u7", "why?",
       "user"},
      {"no transcript path", "claude", std::nullopt, "rm -rf build", nullptr, nullptr, nullptr},
      {"unknown source is not read", "mytool", assistant_last.string(), "rm -rf build", nullptr, nullptr, nullptr},
      {"missing file", "claude", (rig.dir.path() / "none.jsonl").string(), "rm -rf build", nullptr, nullptr,
       nullptr},
  };
  std::size_t n = 0;
  // No hook event is fed to the engine in this test; the cases differ only in source and
  // transcript path. The unknown source points at a readable transcript, so its null fields show
  // that the source decides, not the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.events.clear();
    req.source = c.source;
    req.transcript_path = c.path;
    announce("allow");
    EXPECT_EQ(rig.events.named("state:change").at(0).json()["detail"], c.detail);
    // Each case sends once, so n follows the number of sends. After the loop it is 5, the index of
    // the sixth send, made by the last announcement.
    const auto p = phone(n++);
    EXPECT_EQ(p["msg"], c.detail);
    EXPECT_EQ(p["transcript_message_id"], c.id);
    EXPECT_EQ(p["transcript_message_text"], c.text);
    EXPECT_EQ(p["transcript_message_role"], c.role);
  }

  // Nothing to say at all: "detail", "msg" and "msg_kind" null.
  rig.events.clear();
  // Replacing the request drops both the tool input and the transcript path, so there is neither a
  // reply nor a summary to show.
  req = request("claude", "S", "Mystery", "t1");
  announce("deny", std::nullopt);
  // The state is "idle" because the engine has no live session, and announcing a decision does not
  // create one.
  EXPECT_EQ(rig.events.named("state:change").at(0).json(),
            Json({{"state", "idle"}, {"tool", "Mystery"}, {"detail", nullptr}, {"source", "claude"},
                  {"path", nullptr}, {"cwd", nullptr}}));
  EXPECT_EQ(phone(n)["msg"], nullptr);
  EXPECT_EQ(phone(n)["msg_kind"], nullptr);
  EXPECT_EQ(phone(n)["cwd"], nullptr);
}

// The count covers the request's own session only: with t2 in "S" and t3 in "other" it is 1, and
// once t2 is resolved it is 0 although t3 still waits.
TEST_F(AnnounceTest, PendingCountOfTheSessionAfterTheDecision) {
  rig.enqueue("t2", "S");
  rig.enqueue("t3", "other");
  announce("allow");
  EXPECT_EQ(phone(0)["pending_approvals"], 1);
  rig.queue.with_lock([](ApprovalQueue& q) { q.resolve("t2", "allow"); });
  announce("allow");
  EXPECT_EQ(phone(1)["pending_approvals"], 0);
}

TEST_F(AnnounceTest, FailedSendIsLoggedAndTheRestGoesOn) {
  rig.fail_sends_with("write failed");
  announce("allow");
  // The first failure came from a scripted write error; this one comes from having no link. Both
  // must end in the same kind of warning, with the cause after the colon.
  rig.link.set_state(ble::BleState::Disconnected);  // the stand-in's own error
  announce("deny");
  // In both rounds the warning stands between the two info lines: the send is tried after
  // state:change, and approval:update follows in spite of the failure.
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {kInfo, "[CHAIN] post_permission: emitting state:change state=idle (post-resolve)"},
                {kWarn, "send post-permission state failed: write failed"},
                {kInfo, "[CHAIN] post_permission: emitting approval:update (post-resolve)"},
                {kInfo, "[CHAIN] post_permission: emitting state:change state=idle (post-resolve)"},
                {kWarn, "send post-permission state failed: no link up (BLE down, relay not connected)"},
                {kInfo, "[CHAIN] post_permission: emitting approval:update (post-resolve)"},
            }));
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"state:change", "approval:update", "state:change", "approval:update"}));
}

}  // namespace
