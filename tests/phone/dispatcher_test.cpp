/*
 * Drives decoded phone messages through dispatch_phone_message and checks what reaches the
 * terminal, the phone, the event sink and the log. DispatchRig joins a scripted terminal, a
 * temporary app and the command cache in one context, and its dispatch() runs a message before the
 * test looks at the results. Relayed envelopes pile up for the whole test, so the index given to a
 * reply helper counts from the test's start, replays included. A link has to be brought up before
 * a reply can be read back. The pet tests add a scripted library whose lock shows when a choice is
 * applied.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "ble/ble_lifecycle.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "phone/pet_port.h"
#include "phone/ble_command_cache.h"
#include "phone/ios_command_dispatcher.h"
#include "phone/send_rig.h"

using namespace nimbet;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Options = std::vector<wire::PickerOption>;

namespace {

// A terminal that records what it was asked and answers what the test scripted.
struct FakeTerminal {
  std::vector<std::string> calls;
  Status send_result;
  Status interrupt_result;
  std::optional<std::string> input_line;
  // The default menu marks option 2 as the current one, which lets the picker test see that the
  // flag survives the trip to the phone.
  Result<Options> open_result = Options{{1, "a", "", false}, {2, "b", "", true}};
  // Success with an empty optional means the selection finished the menu; an optional holding
  // options means another menu followed; a failure carries the error text.
  Result<std::optional<Options>> select_result = std::optional<Options>();
  Status cancel_result;

  // The callbacks capture this object's address, so the terminal must stay in place and outlive
  // the control it returns. They read the scripted results when they run, which is why a test can
  // change a result between two dispatches.
  phone::TerminalControl control() {
    phone::TerminalControl t;
    t.send_text = [this](std::string s, std::string text) -> boost::asio::awaitable<Status> {
      calls.push_back("send " + s + " " + text);
      co_return send_result;
    };
    t.send_control_keys = [this](std::string s, int key) -> boost::asio::awaitable<Status> {
      calls.push_back("keys " + s + " " + std::to_string(key));
      // Only key 0 takes the scripted failure. Other keys succeed, so a test can fail the
      // interrupt of a cancel without touching its later clear step.
      co_return key == 0 ? interrupt_result : Status{};
    };
    t.read_input_line = [this](std::string s) -> boost::asio::awaitable<std::optional<std::string>> {
      calls.push_back("read " + s);
      co_return input_line;
    };
    t.open_picker = [this](std::string s, std::string command) -> boost::asio::awaitable<Result<Options>> {
      calls.push_back("open " + s + " " + command);
      co_return open_result;
    };
    t.select_picker_option = [this](std::string s, int32_t index)
        -> boost::asio::awaitable<Result<std::optional<Options>>> {
      calls.push_back("select " + s + " " + std::to_string(index));
      co_return select_result;
    };
    t.cancel_picker = [this](std::string s) -> boost::asio::awaitable<Status> {
      calls.push_back("cancel " + s);
      co_return cancel_result;
    };
    // Gives three distinguishable kinds: 0 without an error, 1 when the text contains "spawn", 7
    // for other errors. "failed to spawn tmux: x" gives 1, for example.
    t.errors.classify = [](const std::optional<std::string>& e) { return e ? (e->find("spawn") != std::string::npos ? 1 : 7) : 0; };
    // Joins title, error and tone with bars, so one string comparison checks the whole toast.
    t.errors.toast = [this](const app::AppHandle&, std::string_view title, std::string_view error,
                            std::string_view tone) { toasts.push_back(std::string(title) + "|" + std::string(error) + "|" + std::string(tone)); };
    return t;
  }
  std::vector<std::string> toasts;
};

// Member order matters here. The app is built from the events and directory declared above it, and
// the context, which refers to the app and the terminal, is declared after both and so is
// destroyed before them.
struct DispatchRig : test::SendRig {
  test::TempDir dir;
  RecordingEventSink events;
  app::AppHandle app{events, link.own_clock, dir.path() / "data", dir.path() / "home"};
  FakeTerminal terminal;
  std::vector<std::pair<std::string, std::string>> approvals;
  std::unique_ptr<phone::DispatchContext> ctx;
  log::Capture cap;

  DispatchRig() {
    // The terminal callbacks and the approval handler both point back into this rig, so it has to
    // stay at one address while the context exists.
    ctx = std::make_unique<phone::DispatchContext>(phone::DispatchContext{
        app, nullptr, nullptr, link.manager, nullptr, terminal.control(),
        [this](std::string id, std::string decision) -> boost::asio::awaitable<void> {
          approvals.emplace_back(id, decision);
          co_return;
        }});
  }
  void dispatch(wire::BleMessage m) { run(phone::dispatch_phone_message(*ctx, std::move(m))); }
  // Envelopes the relay took (the link is down in these tests unless a test brings it up).
  std::vector<std::vector<uint8_t>> raw() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : relayed) out.push_back(f.envelope);
    return out;
  }
  // The i-th relayed envelope, of `type`, decoded as M.
  template <class M>
  M reply(std::size_t i, int type) const {
    // Decodes what the phone would read. A missing index throws from at(), while a wrong type or
    // an unparsable payload only records a failure and still returns the message, so later checks
    // may fail as a consequence.
    M r;
    const auto env = phone.open(relayed.at(i).envelope);
    EXPECT_EQ(env.type, type);
    EXPECT_TRUE(r.ParseFromString(env.payload));
    return r;
  }
  // Control results travel as envelope type 2 and picker options as type 3; the check in reply()
  // therefore also proves which kind of answer was chosen.
  tandri::TerminalControlResult control_result(std::size_t i) const { return reply<tandri::TerminalControlResult>(i, 2); }
  tandri::TerminalPickerOptions picker_reply(std::size_t i) const { return reply<tandri::TerminalPickerOptions>(i, 3); }
  std::size_t cached() const { return ble.command_results().get().size(); }
  std::vector<std::string> lines(std::string_view target) const { return cap.texts(target); }
};

}  // namespace

// Sends seven kinds in a row and expects seven events in the same order, each equal to the JSON of
// its message. The approval and the terminal text must also have reached their handlers exactly
// once.
TEST(DispatchPhoneMessage, EveryKindEmitsOneBleMessageAfterItsHandling) {
  DispatchRig r;
  r.relay_up();
  const std::vector<wire::BleMessage> messages = {
      wire::HelloAck{"m", "n", std::nullopt}, wire::Pair{"m", "n", "acc"}, wire::HsError{"x"},
      wire::ApprovalResponse{"a1", "allow"},  wire::TerminalSend{"r1", "s", "hi"},
      wire::ResyncRequest{"s", 0},            wire::HistoryPull{"s", 0, 5}};
  for (const auto& m : messages) r.dispatch(m);
  const auto got = r.events.named("ble:message");
  ASSERT_EQ(got.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(got[i].json(), Json::parse(wire::ble_message_to_json(messages[i])));
  EXPECT_EQ(r.approvals, (std::vector<std::pair<std::string, std::string>>{{"a1", "allow"}}));
  EXPECT_EQ(r.terminal.calls, std::vector<std::string>{"send s hi"});
}

TEST(CommandCache, ARepeatedRequestGetsTheSameBytesWithoutTyping) {
  DispatchRig r;
  r.relay_up();
  r.paired();
  r.dispatch(wire::TerminalSend{"r1", "s", "ls"});
  r.link.own_clock.advance(10s);
  // The repeat is deliberately another kind of command with other text. The request id alone
  // decides, so the slash command is not typed and the first answer goes out again.
  r.dispatch(wire::TerminalSlash{"r1", "s", "/compact"});
  EXPECT_EQ(r.terminal.calls, std::vector<std::string>{"send s ls"});
  ASSERT_EQ(r.relayed.size(), 2u);
  EXPECT_EQ(r.relayed[0].envelope, r.relayed[1].envelope);  // same nonce and ciphertext
  EXPECT_EQ(r.relayed[0].envelope[1], 0x04);
  EXPECT_EQ(r.lines("app_lib::ble_manager::ble_command_cache"),
            std::vector<std::string>{"[NT_TRACE][cmd:idempotent_replay] request_id=r1"});

  // Lookups ignore age.
  r.link.own_clock.advance(200s);
  r.dispatch(wire::TerminalCancel{"r1", "s"});
  // The first answer is now 210 s old and is still replayed, because nothing has been stored since
  // and a lookup removes nothing.
  EXPECT_EQ(r.terminal.calls.size(), 1u);
  // A store sweeps what is 120 s old: r1 runs again afterwards.
  r.dispatch(wire::TerminalSend{"r2", "s", "x"});
  // Only r2 is left. The replays at 10 s and 210 s did not renew r1's age, otherwise it would have
  // survived this sweep.
  EXPECT_EQ(r.cached(), 1u);
  r.dispatch(wire::TerminalSend{"r1", "s", "again"});
  EXPECT_EQ(r.terminal.calls.back(), "send s again");

  // Keys are exact.
  r.dispatch(wire::TerminalSend{"R1", "s", "1"});
  r.dispatch(wire::TerminalSend{" r1", "s", "2"});
  // Five calls are ls, x, again, 1 and 2: neither a change of case nor a leading space is folded
  // into r1.
  EXPECT_EQ(r.terminal.calls.size(), 5u);
}

TEST(CommandCache, AFailedReplayStillCountsAsAnswered) {
  DispatchRig r;
  r.relay_up();
  r.dispatch(wire::TerminalSend{"r1", "s", "ls"});
  // The first answer went out, then the relay goes away, so the replay has no link to use. The
  // command must still not run a second time, since the terminal already got the text.
  r.relay_up(false);
  r.dispatch(wire::TerminalSend{"r1", "s", "ls"});
  EXPECT_EQ(r.terminal.calls.size(), 1u);
  EXPECT_EQ(r.cached(), 1u);
  // The second of two stores under one id is kept.
  std::vector<uint8_t> other{2, 0, 9};
  phone::remember_command_result(r.ble, "r1", other);
  r.relay_up();
  // True tells the caller that the id was answered and must not be executed; the stored bytes go
  // out unchanged. An unknown id gives false, which leaves the command to be run.
  EXPECT_TRUE(r.run(phone::idempotent_command(r.ble, "r1")));
  EXPECT_EQ(r.relayed.back().envelope, other);
  EXPECT_FALSE(r.run(phone::idempotent_command(r.ble, "r9")));
}

TEST(RemoteControl, ControlResultsAndTheirFailures) {
  DispatchRig r;
  r.relay_up();
  r.dispatch(wire::TerminalSend{"ok1", "s", "ls"});
  auto ok = r.control_result(0);
  EXPECT_EQ(ok.request_id(), "ok1");
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.has_error());
  EXPECT_EQ(ok.error_kind(), 0);
  EXPECT_EQ(r.relayed[0].push_class, 0);

  // The text contains "spawn", so the scripted classifier turns it into kind 1 in the reply.
  r.terminal.send_result = fail("failed to spawn tmux: x");
  r.dispatch(wire::TerminalSend{"bad", "s", "ls"});
  auto bad = r.control_result(1);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "failed to spawn tmux: x");
  EXPECT_EQ(bad.error_kind(), 1);
  EXPECT_EQ(r.terminal.toasts, std::vector<std::string>{"远程控制失败|failed to spawn tmux: x|error"});

  // Nothing can carry the answer: a warning toast and line; the answer stays cached.
  r.relay_up(false);
  r.terminal.send_result = {};
  // The command itself succeeds and only its answer is undeliverable. That is why the trace says
  // ok=true and the toast is a warning about the reply, not an error about the control.
  r.dispatch(wire::TerminalSend{"lost", "s", "ls"});
  EXPECT_EQ(r.terminal.toasts.back(), "远程控制结果回传失败|no link up (BLE down, relay not connected)|warning");
  // The order shows that a result is traced before its sending is tried: the failure line for
  // "lost" follows that request's own trace.
  EXPECT_EQ(r.lines("app_lib::remote_control"),
            (std::vector<std::string>{
                "[NT_TRACE][tmux:control_result] request_id=ok1 ok=true error=-",
                "[NT_TRACE][tmux:control_result] request_id=bad ok=false error=failed to spawn tmux: x",
                "[NT_TRACE][tmux:control_result] request_id=lost ok=true error=-",
                "BLE send TerminalControlResult failed request_id=lost error=no link up (BLE down, relay not connected)"}));
  // Success, terminal failure and undelivered answer each leave an entry, so a retry of any of the
  // three would be replayed and not typed again.
  EXPECT_EQ(r.cached(), 3u);
}

// One envelope is relayed per dispatch, so the indexes below run 0 and 1 for the two p1 opens,
// then 2 to 6 for p2 to p6.
TEST(RemoteControl, Pickers) {
  DispatchRig r;
  r.relay_up();
  r.dispatch(wire::TerminalPickerOpen{"p1", "s", "/model"});
  r.dispatch(wire::TerminalPickerOpen{"p1", "s", "/model"});  // never asks the cache
  EXPECT_EQ(r.terminal.calls, (std::vector<std::string>{"open s /model", "open s /model"}));
  auto reply = r.picker_reply(0);
  EXPECT_EQ(reply.command(), "/model");
  ASSERT_EQ(reply.options_size(), 2);
  EXPECT_TRUE(reply.options(1).current());
  // Opening a menu is answered but not stored, so the same id reads the terminal again and gets
  // the menu as it is at that moment.
  EXPECT_EQ(r.cached(), 0u);

  r.terminal.open_result = fail("未弹出选择菜单（请确认该会话当前空闲、停在输入提示处再试）");
  r.dispatch(wire::TerminalPickerOpen{"p2", "s", ""});
  reply = r.picker_reply(2);
  // An empty command is left out of the reply instead of being sent as an empty string.
  EXPECT_FALSE(reply.has_command());
  EXPECT_FALSE(reply.ok());
  // The scripted error has no "spawn" in it, hence kind 7.
  EXPECT_EQ(reply.error_kind(), 7);
  EXPECT_EQ(r.terminal.toasts.back(), "远程选项读取失败|未弹出选择菜单（请确认该会话当前空闲、停在输入提示处再试）|error");

  // A following menu: options without a command; done or failed: a control result, kept.
  r.terminal.select_result = std::optional<Options>(Options{{1, "x", "", false}, {2, "y", "", false}});
  r.dispatch(wire::TerminalPickerSelect{"p3", "s", 3});
  EXPECT_FALSE(r.picker_reply(3).has_command());
  EXPECT_EQ(r.picker_reply(3).options_size(), 2);
  r.terminal.select_result = std::optional<Options>();
  r.dispatch(wire::TerminalPickerSelect{"p4", "s", 1});
  EXPECT_TRUE(r.control_result(4).ok());
  r.terminal.select_result = fail("选项不存在");
  r.dispatch(wire::TerminalPickerSelect{"p5", "s", 9});
  EXPECT_EQ(r.control_result(5).error(), "选项不存在");
  r.dispatch(wire::TerminalPickerCancel{"p6", "s"});
  EXPECT_TRUE(r.control_result(6).ok());
  // p3 is absent because it was answered with another menu; like an opened menu, that answer is
  // not kept. The failed p5 is kept just like the successful ones.
  EXPECT_EQ(r.cached(), 3u);  // p4, p5, p6

  std::vector<std::string> activity;
  // Only the cancel writes to the activity log here: one entry before the terminal is asked and
  // one with the outcome. The opens and selections above add none.
  for (const auto& e : r.events.named("log:entry")) activity.push_back(e.json()["level"].get<std::string>() + " " + e.json()["message"].get<std::string>());
  EXPECT_EQ(activity, (std::vector<std::string>{"info [NT_TRACE][tmux:picker_cancel_request] request_id=p6 ai_session=s",
                                                "info [NT_TRACE][tmux:picker_cancel_result] request_id=p6 ok=true error=-"}));
}

TEST(TerminalCancel, InterruptReadBackAndClear) {
  DispatchRig r;
  r.relay_up();
  r.terminal.input_line = "fix the tests";
  r.dispatch(wire::TerminalCancel{"c1", "s"});
  // The order is essential: interrupt first, then read the text left on the input line, then clear
  // it. Clearing before reading would lose the text that is returned to the phone.
  EXPECT_EQ(r.terminal.calls, (std::vector<std::string>{"keys s 0", "read s", "keys s 1"}));
  auto res = r.control_result(0);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.restored_text(), "fix the tests");
  EXPECT_EQ(r.lines("app_lib::remote_control").at(0), "[NT_TRACE][tmux:cancel_result] request_id=c1 ok=true restored=true error=-");

  r.terminal.calls.clear();
  // An empty line still goes through the three steps, but the reply omits restored_text, so the
  // phone can tell that there is nothing to put back.
  r.terminal.input_line = "";
  r.dispatch(wire::TerminalCancel{"c2", "s"});
  EXPECT_EQ(r.terminal.calls.size(), 3u);
  EXPECT_FALSE(r.control_result(1).has_restored_text());

  r.terminal.calls.clear();
  r.terminal.interrupt_result = fail("session not bound or not controllable");
  r.dispatch(wire::TerminalCancel{"c3", "s"});
  // A failed interrupt stops the sequence, leaving the session's input line untouched.
  EXPECT_EQ(r.terminal.calls, std::vector<std::string>{"keys s 0"});  // no read, no clear
  EXPECT_FALSE(r.control_result(2).ok());
  EXPECT_EQ(r.terminal.toasts.back(), "远程中断失败|session not bound or not controllable|error");
  // The failed cancel is remembered too, so repeating c3 would return the same failure without
  // sending another interrupt.
  EXPECT_EQ(r.cached(), 3u);
}

// Uses the direct link rather than the relay. The state must change and one activity entry must
// appear, while nothing is written back to the phone that asked to leave.
TEST(DispatchPhoneMessage, DisconnectTakesTheLinkDownAndTellsNobodyElse) {
  DispatchRig r;
  r.link.link_up();
  int changes = 0;
  r.dispatch(wire::Disconnect{"user left"});
  EXPECT_EQ(r.ble.state(), ble::BleState::Disconnected);
  EXPECT_TRUE(r.link.phone->writes().empty());
  const auto entries = r.events.named("log:entry");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].json()["message"], "Peer disconnected: user left");
  // Without a peripheral: still Disconnected, nothing else.
  r.dispatch(wire::Disconnect{"again"});
  EXPECT_EQ(r.ble.state(), ble::BleState::Disconnected);
  (void)changes;
}

// The pet library as the phone sees it, scripted.
class FakePetLibrary : public phone::PetLibraryPort {
 public:
  std::vector<phone::VisiblePet> visible;
  std::optional<std::string> save_error;
  Status sync_result = fail("offline");
  std::vector<std::string> saved;
  int syncs = 0;
  AsyncLock lock;

  // The guard owns the lock until it is dropped. A test that takes the same lock first can
  // therefore make a choice wait, as a running sync would.
  boost::asio::awaitable<AsyncLock::Guard> hold() override { co_return co_await lock.acquire(); }
  std::vector<phone::VisiblePet> visible_pets(const std::optional<std::string>&) const override { return visible; }
  Status save_active(const std::optional<std::string>&, const std::string& pet_id) override {
    // Fails before recording, so saved lists only the choices that were really stored.
    if (save_error) return fail(*save_error);
    saved.push_back(pet_id);
    return {};
  }
  boost::asio::awaitable<Status> sync(std::string, std::optional<std::string>) override {
    ++syncs;
    co_return sync_result;
  }
};

// A pet is looked up by id or by user_pet_id among the visible ones. Without a match, a signed-in
// account triggers one sync; if that succeeds and the pet is still unknown, pet:changed carries an
// empty string and nothing is saved.
TEST(SetActivePet, Table) {
  struct Case {
    const char* name;
    std::string pet_id;
    int64_t user_pet_id;
    std::optional<std::string> save_error;
    bool signed_in;
    Status sync;
    std::vector<std::string> saved;
    std::optional<std::string> changed;  // pet:changed payload
    int syncs;
  } cases[] = {
      {"by id", "b", 0, {}, false, {}, {"b"}, "b", 0},
      {"by user_pet_id", "zz", 7, {}, false, {}, {"a"}, "a", 0},
      {"save fails", "b", 0, "disk full", false, {}, {}, {}, 0},
      {"no match, nobody signed in", "zz", 0, {}, false, {}, {}, {}, 0},
      {"no match, user_pet_id 0 never matches", "zz", 0, {}, true, {}, {}, "", 1},
      {"no match, sync fails", "zz", -1, {}, true, fail("offline"), {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig r;
    auto pets = std::make_shared<FakePetLibrary>();
    // Pet c really has user_pet_id 0. If 0 counted as an id, the cases that send 0 with an unknown
    // pet_id would pick c.
    pets->visible = {{"a", 7}, {"b", std::nullopt}, {"c", 0}};
    pets->save_error = c.save_error;
    pets->sync_result = c.sync;
    // Registered as the port type, not as the fake class; the test keeps its own shared pointer to
    // read the counters.
    r.app.manage(std::shared_ptr<phone::PetLibraryPort>(pets));
    auto account = r.ble.account_manager();
    r.app.manage(account);
    if (c.signed_in) {
      account->write([&](account::AccountState& s) {
        s.persisted.user_id = "42";
        // 3'600'000 ms puts the token's time one hour ahead of the rig's clock.
        s.access = account::AccessToken{"tok", r.link.own_clock.wall_ms() + 3'600'000};
      });
    }
    r.dispatch(wire::SetActivePet{c.pet_id, c.user_pet_id});
    EXPECT_EQ(pets->saved, c.saved);
    const auto changed = r.events.named("pet:changed");
    // Tests presence, not content: an expected "" still demands one event, while an absent value
    // demands none.
    if (c.changed) {
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0].json(), Json(*c.changed));
    } else {
      EXPECT_TRUE(changed.empty());
    }
    EXPECT_EQ(pets->syncs, c.syncs);
    // A pet choice gets no answer over either path, not even when it fails.
    EXPECT_TRUE(r.relayed.empty() && r.link.phone->writes().empty());
  }
}

TEST(SetActivePet, ChoicesWaitForTheLibraryOutsideTheCommandLoopAndTheNewestWins) {
  DispatchRig r;
  auto pets = std::make_shared<FakePetLibrary>();
  pets->visible = {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}};
  r.app.manage(std::shared_ptr<phone::PetLibraryPort>(pets));
  std::optional<AsyncLock::Guard> busy = pets->lock.try_acquire();  // a sync holds the library
  ASSERT_TRUE(busy);
  // The lock is held by the test, so these dispatches can return only if the choice is applied by
  // separate work. The approval and terminal text after them prove that later commands are not
  // blocked.
  for (const char* id : {"a", "b", "c"}) r.dispatch(wire::SetActivePet{id, 0});
  r.dispatch(wire::ApprovalResponse{"a1", "allow"});
  r.dispatch(wire::TerminalSend{"r1", "s", "hi"});
  // Every dispatch has returned; nothing was chosen yet.
  EXPECT_EQ(r.approvals, (std::vector<std::pair<std::string, std::string>>{{"a1", "allow"}}));
  EXPECT_EQ(r.terminal.calls, std::vector<std::string>{"send s hi"});
  EXPECT_EQ(r.events.named("ble:message").size(), 5u);
  EXPECT_TRUE(pets->saved.empty());
  // "a" was already waiting for the library; "c" replaced "b" while it waited.
  busy.reset();
  // Releasing the lock only makes the waiting work ready; settle() lets it run before the results
  // are read.
  r.settle();
  // "b" is neither saved nor announced, because a newer choice replaced it before its turn came.
  EXPECT_EQ(pets->saved, (std::vector<std::string>{"a", "c"}));
  std::vector<std::string> changed;
  for (const auto& e : r.events.named("pet:changed")) changed.push_back(e.json());
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "c"}));
  // The task ended with its last choice; the next choice starts another.
  r.dispatch(wire::SetActivePet{"b", 0});
  EXPECT_EQ(pets->saved, (std::vector<std::string>{"a", "c", "b"}));
}
