/*
 * Checks the job that watches a session's transcript for a user prompt which the hook event itself
 * does not carry. A qualifying event fixes a baseline, the last user message at that moment; later
 * polls read the file again until that message differs or the reads run out. A new message goes to
 * the phone queue, the keyframe and the session history. The path tests cover how the transcript
 * is found, the fixture tests step the job by hand on a manual clock, and the last test runs the
 * real task on a runtime with a blocking worker.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/blocking_worker.h"
#include "core/clock.h"
#include "core/log.h"
#include "fakes/fake_session_probe.h"
#include "fakes/phone_queue.h"
#include "fakes/temp_dir.h"
#include "phone/state_push_queue.h"
#include "platform/fake/fake_wsl_facts.h"
#include "state/session_history.h"
#include "state/state_cursor_user_backfill.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"

using namespace nimbet;
using namespace nimbet::state;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A fixed start time in milliseconds, which reappears as ts in the payload and in the stored
// message.
constexpr int64_t kEventTime = 1'700'000'000'000;

// One transcript line with the content as a list of text parts, ended by a newline so that lines
// can be appended one after another.
std::string user_line(const std::string& id, const std::string& text) {
  return Json{{"role", "user"}, {"id", id}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}
// Here the content is a plain string instead of a list of parts.
std::string assistant_line(const std::string& id, const std::string& text) {
  return Json{{"role", "assistant"}, {"id", id}, {"message", {{"content", text}}}}.dump() + "\n";
}

// The event has no working directory, so unless a test adds one the transcript path is the only
// way to find the file.
RawHookEvent cursor_event(std::optional<std::string> transcript_path, std::string event = "UserPromptSubmit") {
  RawHookEvent e;
  e.source = "cursor";
  e.event = std::move(event);
  e.session_id = "s1";
  e.transcript_path = std::move(transcript_path);
  return e;
}

// Holds all that a job's context points to. No executor or worker is set, so reads and polls run
// on the test's own thread and only the manual clock moves time.
struct BackfillFixture : ::testing::Test {
  test::TempDir dir;
  ManualClock clock{kEventTime};
  std::shared_ptr<platform::FakeWslFacts> wsl = std::make_shared<platform::FakeWslFacts>();
  std::shared_ptr<StateEngine> engine = std::make_shared<StateEngine>(clock, std::make_unique<test::FakeSessionProbe>());
  std::shared_ptr<SessionHistory> history = std::make_shared<SessionHistory>(dir.path() / "sessions", 500, clock);
  test::PhoneQueue phone{dir.path(), clock};
  tmux::TmuxBridge bridge;
  std::string abbreviation;
  fs::path transcript = dir.path() / "t.jsonl";
  log::Capture cap;

  CursorBackfillContext ctx() {
    CursorBackfillContext c;
    c.engine = engine;
    // Reads the abbreviation when called, so a test can set it at any time before the poll.
    // Another tool name gives "?", which would show up in the payload.
    c.abbreviation = [this](std::string_view tool) { return tool == "cursor" ? abbreviation : std::string("?"); };
    c.binding_profile = [this](std::string_view sid) { return tmux::binding_slash_profile(bridge, sid); };
    c.history = history;
    c.enqueue_push = phone.enqueuer();
    c.clock = &clock;
    c.wsl = wsl;
    return c;
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next read.
  void append(const std::string& text) { std::ofstream(transcript, std::ios::app) << text; }
  // The engine knows the session's working directory; the event itself carries none.
  void engine_knows_cwd() {
    // Uses an event that does not start a backfill, so that it only teaches the engine the folder.
    RawHookEvent e = cursor_event(std::nullopt, "PreToolUse");
    e.cwd = "/w/app";
    engine->ingest(e);
  }
  // Reads the transcript and polls once, as the task does when a read is due.
  BackfillPoll poll(CursorBackfillJob& job) { return cursor_backfill_poll(ctx(), job, cursor_backfill_read(ctx(), job)); }
  // Advances to the next read and polls once.
  BackfillPoll step(CursorBackfillJob& job) {
    clock.advance(BACKFILL_POLL_INTERVAL);
    return poll(job);
  }
  std::vector<std::string> logs() { return cap.texts("state_cursor_user_backfill"); }
};

}  // namespace

TEST(CursorBackfillPath, ProjectFolderNames) {
  // A drive path, in Windows form or under /mnt with a single letter, starts with the lower-case
  // letter; /mnt/data is an ordinary folder. Other characters become one dash each and dashes at
  // the ends are dropped: in "My App (2)" the space gives one dash, the space and the bracket
  // before 2 give two, and the last bracket disappears. The two Chinese characters give two
  // dashes, not one per byte. A path with nothing left has no folder name.
  struct Case {
    const char* cwd;
    std::optional<std::string> folder;
  } cases[] = {
      {"file:///C:/Users/me/proj", "c-Users-me-proj"},
      {"/mnt/d/work/app", "d-work-app"},
      {"C:\\Users\\Dev\\My App (2)", "c-Users-Dev-My-App--2"},
      {"/mnt/data/x", "mnt-data-x"},
      {"file://localhost/C:/x", "c-x"},
      {"/home/u/my\xe9\xa1\xb9\xe7\x9b\xaex", "home-u-my--x"},
      {"  /home/u/proj  ", "home-u-proj"},
      {"/mnt/d", "d"},
      {"localhost/srv/a.b_c", "srv-a.b_c"},
      {"/", std::nullopt},
      {"  ", std::nullopt},
      {"/(1)/", "1"},
      {"/***/", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_project_folder(c.cwd), c.folder) << c.cwd;
  // Dashes at both ends go, while the one in the middle stays.
  EXPECT_EQ(cursor_path_component("--a b--"), "a-b");
  EXPECT_EQ(cursor_path_component("\xe9\xa1\xb9"), "");
}

TEST(CursorBackfillPath, TriggerAndTranscriptPath) {
  const fs::path home("/tmp/h");
  auto ev = [](std::string source, std::string event, std::optional<std::string> sid, std::optional<std::string> cwd,
               std::optional<std::string> path = std::nullopt) {
    RawHookEvent e;
    e.source = std::move(source);
    e.event = std::move(event);
    e.session_id = std::move(sid);
    e.cwd = std::move(cwd);
    e.transcript_path = std::move(path);
    return e;
  };
  // The folder name comes from /home/u/proj, and the session id appears twice, as the folder and
  // as the file name.
  const std::string derived = "/tmp/h/.cursor/projects/home-u-proj/agent-transcripts/s1/s1.jsonl";
  // The source must match exactly, with a lower-case c, and only the three starting events
  // qualify. The session id, folder and path are trimmed, and blank ones count as absent. A path
  // in the event wins over the derived one and needs no folder, but it does not make up for a
  // wrong source.
  struct Case {
    RawHookEvent event;
    std::optional<std::string> path;
  } cases[] = {
      {ev("cursor", "UserPromptSubmit", " s1 ", "/home/u/proj"), derived},
      {ev("cursor", "Start", "s1", "/home/u/proj"), derived},
      {ev("cursor", "SessionStart", "s1", "/home/u/proj"), derived},
      {ev("cursor", "Stop", "s1", "/home/u/proj"), std::nullopt},
      {ev("Cursor", "Start", "s1", "/home/u/proj"), std::nullopt},
      {ev("claude", "Start", "s1", "/home/u/proj"), std::nullopt},
      {ev("cursor", "Start", " ", "/home/u/proj"), std::nullopt},
      {ev("cursor", "Start", std::nullopt, "/home/u/proj"), std::nullopt},
      {ev("cursor", "Start", "s1", std::nullopt), std::nullopt},
      {ev("cursor", "Start", "s1", " / "), std::nullopt},
      {ev("cursor", "Start", "s1", std::nullopt, "  /x/t.jsonl "), "/x/t.jsonl"},
      {ev("cursor", "Start", "s1", "/home/u/proj", "  "), derived},
      {ev("claude", "Start", "s1", std::nullopt, "/x/t.jsonl"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursor_backfill_transcript_path(c.event, home), c.path)
        << c.event.source << " " << c.event.event << " " << c.event.session_id.value_or("<none>");
  }
}

TEST(CursorBackfillPath, HomeFolderFromEnvironment) {
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/tmp/h", 1);
  EXPECT_EQ(cursor_home_dir(), fs::path("/tmp/h"));
  ::setenv("USERPROFILE", "/users/me", 1);
  // HOME is still set at this point, so this shows that USERPROFILE comes first.
  EXPECT_EQ(cursor_home_dir(), fs::path("/users/me"));
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  // With neither variable set the home folder is the current one, so the derived path is relative.
  RawHookEvent e = cursor_event(std::nullopt, "Start");
  e.cwd = "/home/u/proj";
  EXPECT_EQ(cursor_backfill_transcript_path(e, cursor_home_dir()),
            "./.cursor/projects/home-u-proj/agent-transcripts/s1/s1.jsonl");
}

TEST_F(BackfillFixture, EventsThatDoNotQualifyReadNothing) {
  // Each event fails on one point only: the kind of event, the lack of both path and folder, and
  // the source.
  RawHookEvent other = cursor_event(transcript.string(), "PreToolUse");
  RawHookEvent no_cwd = cursor_event(std::nullopt);
  RawHookEvent claude = cursor_event(transcript.string());
  claude.source = "claude";
  for (const auto& e : {other, no_cwd, claude}) {
    EXPECT_FALSE(cursor_backfill_job(ctx(), e));
    cursor_user_backfill(ctx(), e);  // no executor needed: nothing is started
  }
  // Each read of a transcript asks the WSL facts once, so zero lookups mean that no file was read.
  EXPECT_EQ(wsl->lookups(), 0);
  EXPECT_TRUE(logs().empty());
}

TEST_F(BackfillFixture, PromptArrivingAfterOneSecondIsEmittedOnTheFourthRead) {
  engine_knows_cwd();
  phone.reachable();
  append(user_line("u1", "old prompt") + assistant_line("a1", "old reply"));
  // The same text is already in the history; a new turn stores it again.
  session_history_upsert(*history, "s1", "earlier", "user", "fix the build", 5);

  // The baseline is read here, when the job is made, so anything appended later can count as new.
  auto job = cursor_backfill_job(ctx(), cursor_event(transcript.string()));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->baseline, (std::pair<std::string, std::string>{"u1", "old prompt"}));
  // The job keeps the time of the event. Although the prompt is found a second later, the payload
  // and the history carry this time.
  EXPECT_EQ(job->ts, kEventTime);

  // The first read is due 250 ms after the event: at 249 ms the poll is refused and does not count
  // as a read, one millisecond later it does.
  clock.advance_ms(249);
  EXPECT_EQ(poll(*job), BackfillPoll::NotDue);
  clock.advance_ms(1);
  EXPECT_EQ(poll(*job), BackfillPoll::Waiting);
  EXPECT_EQ(step(*job), BackfillPoll::Waiting);
  EXPECT_EQ(step(*job), BackfillPoll::Waiting);
  // Added after the third read, at 750 ms, so the fourth, at 1000 ms, is the first to see it. The
  // surrounding user_query tags must be removed before the text is used.
  append(user_line("u2", "<user_query>fix the build</user_query>"));
  EXPECT_EQ(step(*job), BackfillPoll::Emitted);
  EXPECT_EQ(job->reads, 4);

  // Compared byte for byte, including the sorted keys, the nulls for absent values and the final
  // newline. The folder comes from the engine, as the event has none.
  const std::string payload =
      R"({"cmd":null,"cwd":"/w/app","last_user_message":"fix the build","last_user_message_id":"u2",)"
      R"("msg":null,"msg_kind":null,"pending_approvals":0,"session_id":"s1","src":"cursor","src_abbr":"",)"
      R"("state":"thinking","transcript_message_id":null,"transcript_message_role":null,)"
      R"("transcript_message_text":null,"ts":1700000000000,"turn_id":null,"turn_start":true})"
      "\n";
  const auto pending = phone.pending();
  ASSERT_EQ(pending.size(), 1u);
  // The key joins the session and message ids, so the same message queued again takes the place of
  // the earlier entry.
  EXPECT_EQ(pending[0].key, "cursor-user-backfill:s1:u2");
  EXPECT_EQ(pending[0].payload, payload);
  EXPECT_EQ(pending[0].state, "thinking");
  EXPECT_EQ(pending[0].session_id, "s1");
  EXPECT_EQ(pending[0].activity_text, std::nullopt);
  EXPECT_EQ(phone.keyframe("s1"), payload);

  const auto stored = session_history_messages(*history, "s1", 10);
  // Messages are told apart by id, not by text: the earlier entry with the same words stays beside
  // the new one.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], (StoredMessage{"s1", "u2", "user", "fix the build", kEventTime}));

  EXPECT_TRUE(cap.contains("[NT_TRACE][desktop_ble:cursor_user_backfill] state=thinking"));
  // The log line gives the length of the text, 13 for "fix the build", and not the text itself.
  EXPECT_EQ(logs(), std::vector<std::string>{"[cursor_backfill] emitted user transcript session=s1 id=u2 len=13"});
}

TEST_F(BackfillFixture, GivesUpAfterTwentyFourReadsOfTheBaseline) {
  phone.reachable();
  append(user_line("u1", "same"));
  auto job = cursor_backfill_job(ctx(), cursor_event(transcript.string()));
  ASSERT_TRUE(job);
  // 23 reads leave the job waiting and the 24th ends it, which at 250 ms each is 6 s after the
  // event.
  for (int i = 1; i < BACKFILL_MAX_ATTEMPTS; ++i) ASSERT_EQ(step(*job), BackfillPoll::Waiting) << i;
  EXPECT_EQ(step(*job), BackfillPoll::GaveUp);
  EXPECT_EQ(wsl->lookups(), 1 + BACKFILL_MAX_ATTEMPTS);  // the baseline, then 24 reads
  EXPECT_EQ(logs(), std::vector<std::string>{"[cursor_backfill] no new user transcript message session=s1 path=" +
                                             transcript.string()});
  // Giving up leaves no trace but the log line: no push, no keyframe and no history entry.
  EXPECT_TRUE(phone.pending().empty());
  EXPECT_EQ(phone.keyframe_count(), 0u);
  EXPECT_TRUE(session_history_messages(*history, "s1", 10).empty());
}

TEST_F(BackfillFixture, MissingTranscriptGivesUpToo) {
  auto job = cursor_backfill_job(ctx(), cursor_event((dir.path() / "none.jsonl").string()));
  ASSERT_TRUE(job);
  // A file that is not there yet does not prevent the job, since it may be created while the job
  // is waiting.
  EXPECT_FALSE(job->baseline);
  BackfillPoll r = BackfillPoll::Waiting;
  int reads = 0;
  while (r == BackfillPoll::Waiting) {
    r = step(*job);
    ++reads;
  }
  EXPECT_EQ(r, BackfillPoll::GaveUp);
  EXPECT_EQ(reads, BACKFILL_MAX_ATTEMPTS);
}

// New means a different id or a different text; without a baseline any user message is new.
TEST_F(BackfillFixture, ChangedTextUnderTheSameIdIsNewAndNoPhoneStillRecords) {
  append(user_line("u1", "first"));
  auto job = cursor_backfill_job(ctx(), cursor_event(transcript.string()));
  ASSERT_TRUE(job);
  // Appends a second line under the same id. The last user line in the file is the one compared,
  // and its text differs from the baseline.
  append(user_line("u1", "first, edited"));
  EXPECT_EQ(step(*job), BackfillPoll::Emitted);
  // No phone reachable: nothing queued, but the keyframe and the history have it.
  EXPECT_TRUE(phone.pending().empty());
  ASSERT_TRUE(phone.keyframe("s1"));
  EXPECT_NE(phone.keyframe("s1")->find(R"("last_user_message":"first, edited")"), std::string::npos);
  EXPECT_EQ(session_history_messages(*history, "s1", 10).size(), 1u);

  // This file does not exist when its job is made, so the job has no baseline and the first user
  // message found counts as new.
  fs::path fresh = dir.path() / "fresh.jsonl";
  auto job2 = cursor_backfill_job(ctx(), cursor_event(fresh.string()));
  ASSERT_TRUE(job2);
  EXPECT_FALSE(job2->baseline);
  std::ofstream(fresh) << user_line("n1", "hello");
  EXPECT_EQ(step(*job2), BackfillPoll::Emitted);
}

TEST_F(BackfillFixture, ControllableBindingAddsProfileKeys) {
  abbreviation = "CU";
  // The binding of a controllable terminal supplies extra keys for the payload, such as the slash
  // commands and the session that this one replaced.
  bridge.set_profile_for_test("s1", Json{{"slash_commands", Json::array({Json{{"name", "/clear"}}})},
                                         {"superseded_session_id", "s0"},
                                         {"terminal_controllable", true}});
  RawHookEvent e = cursor_event(transcript.string(), "Start");
  e.turn_id = "t1";
  // This event brings its own folder, and the spaces around it must be gone in the payload.
  e.cwd = " /w/other ";
  auto job = cursor_backfill_job(ctx(), e);
  ASSERT_TRUE(job);
  append(user_line("u5", "go"));
  EXPECT_EQ(step(*job), BackfillPoll::Emitted);
  const auto payload = Json::parse(*phone.keyframe("s1"));
  EXPECT_EQ(payload["controllable"], true);
  EXPECT_EQ(payload["superseded_session_id"], "s0");
  EXPECT_EQ(payload["slash_commands"], Json::array({Json{{"name", "/clear"}}}));
  // The profile's own key is not copied; its value appears as "controllable" instead.
  EXPECT_FALSE(payload.contains("terminal_controllable"));
  EXPECT_EQ(payload["src_abbr"], "CU");
  EXPECT_EQ(payload["turn_id"], "t1");
  EXPECT_EQ(payload["cwd"], "/w/other");
}

namespace {
// Records the threads that read a transcript (each read asks the WSL facts once).
struct ThreadRecordingWslFacts final : platform::WslFacts {
  // Mutable because the override is const, and locked because the test's thread and the blocking
  // worker both add to the list.
  mutable std::mutex mu;
  mutable std::vector<std::thread::id> readers;
  std::optional<std::string> wsl_distro_name() const override {
    std::lock_guard lk(mu);
    readers.push_back(std::this_thread::get_id());
    return std::nullopt;
  }
};
}  // namespace

// The real task on a runtime: each qualifying event starts its own job, and each emits once
// the prompt lands (about one poll interval of real time). The polls read on the blocking
// worker, never on the runtime's thread.
TEST(CursorBackfillTask, RunsOnTheRuntimeUntilItEmits) {
  test::TempDir dir;
  log::Capture cap;
  boost::asio::io_context io;
  auto history = std::make_shared<SessionHistory>(dir.path() / "sessions", 500);
  ManualClock clock;
  test::PhoneQueue phone(dir.path(), clock);
  phone.reachable();
  CursorBackfillContext ctx;
  ctx.history = history;
  ctx.enqueue_push = phone::state_push_enqueuer(phone.queue, io.get_executor());
  ctx.executor = io.get_executor();
  // A single worker thread, separate from the one that runs the context, so a read on the wrong
  // thread can be told by its id.
  ctx.worker = std::make_shared<app::BlockingWorker>(1);
  auto facts = std::make_shared<ThreadRecordingWslFacts>();
  ctx.wsl = facts;
  const fs::path transcript = dir.path() / "t.jsonl";
  std::ofstream(transcript) << user_line("u1", "old");

  // Both calls read their baseline before they return. The new prompt must be appended only after
  // them, otherwise it would already be the baseline and nothing would be emitted.
  cursor_user_backfill(ctx, cursor_event(transcript.string()));
  cursor_user_backfill(ctx, cursor_event(transcript.string(), "Start"));
  std::ofstream(transcript, std::ios::app) << user_line("u2", "new");
  io.run();  // returns when both jobs have ended

  EXPECT_EQ(cap.texts("state_cursor_user_backfill"),
            (std::vector<std::string>{"[cursor_backfill] emitted user transcript session=s1 id=u2 len=3",
                                      "[cursor_backfill] emitted user transcript session=s1 id=u2 len=3"}));
  // Same key: the second push replaced the first.
  ASSERT_EQ(phone.pending().size(), 1u);
  EXPECT_EQ(phone.pending()[0].key, "cursor-user-backfill:s1:u2");
  // Both jobs stored the message under the same id, so the history has it once.
  EXPECT_EQ(session_history_messages(*history, "s1", 10).size(), 1u);

  // Two baselines, read by the request's own thread (here the test's), then one poll per job.
  std::lock_guard lk(facts->mu);
  ASSERT_EQ(facts->readers.size(), 4u);
  // Starts at 2 because the first two entries are the baselines, which were read on this thread.
  for (std::size_t i = 2; i < facts->readers.size(); ++i) EXPECT_NE(facts->readers[i], std::this_thread::get_id()) << i;
}
