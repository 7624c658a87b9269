/*
 * Checks the watcher that follows a session's transcript file and denies the session's waiting
 * approvals once a rejection made in the terminal shows up there. The tests queue entries, start a
 * watcher and step it by hand: drain() runs it up to its next sleep, and fire() ends the oldest
 * sleep and runs what follows. The first fire() is the check that sets the read offset to the
 * file's length, and later ones are cycles that look only past that offset. A rejection that
 * should count therefore has to be appended after the first fire().
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "permission/permission_watcher.h"
#include "pipeline_rig.h"

using namespace nimbet;
using namespace std::chrono_literals;
using permission::kWatcherLogTarget;
using test::ActivityEntry;
using test::PipelineRig;

namespace {

// The match is on exact bytes, so the missing blank after the colon matters. The line is 57 bytes
// long with its newline, which the offsets in the rewritten-file test build on.
const std::string kRejected = R"({"type":"user","toolUseResult":"User rejected tool use"})" "\n";

permission::PermissionRequest request_for(const std::string& session, std::optional<std::string> transcript) {
  permission::PermissionRequest r;
  r.source = "claude";
  r.session_id = session;
  r.tool_name = "Bash";
  r.tool_use_id = "t1";
  r.transcript_path = std::move(transcript);
  return r;
}

class Watcher : public ::testing::Test {
 protected:
  PipelineRig rig;
  log::Capture cap;
  // Declared after rig because its initializer writes the file through rig. The 21 bytes hold no
  // rejection.
  std::string transcript = rig.write_file("t.jsonl", "{\"type\":\"assistant\"}\n");

  // Starts a watcher for session S and runs it up to its first sleep.
  void start(const std::string& session = "S") {
    permission::start_permission_watcher(rig.st->permission, request_for(session, transcript));
    rig.drain();
  }
  std::vector<std::string> lines() const { return test::leveled(cap, kWatcherLogTarget); }
};

TEST_F(Watcher, RejectionAfterTheFirstCheckDeniesEverySessionEntryAtTheNextCycle) {
  struct Case {
    std::string appended;
  };
  for (const Case& c : {Case{kRejected}, Case{"{\"content\":\"[Request interrupted by user]\"}\n"},
                        Case{"{\"content\":\"[Request interrupted by user for tool use]\"}\n"}}) {
    SCOPED_TRACE(c.appended);
    PipelineRig r;
    log::Capture capture;
    // Each case has its own rig, so queue, timer and recorded events start empty. The 3 bytes
    // written here lie before the offset that the first check takes.
    const std::string path = r.write_file("t.jsonl", "{}\n");
    auto a = r.enqueue({.id = "a", .transcript = path});
    // An entry of another session between the two of S shows that the denial goes by session and
    // not by queue position.
    auto other = r.enqueue({.id = "o", .session = "S2"});
    auto b = r.enqueue({.id = "b", .transcript = path});
    permission::start_permission_watcher(r.st->permission, request_for("S", path));
    r.drain();
    ASSERT_EQ(r.timer.next_delay(), std::chrono::nanoseconds(1500ms));
    ASSERT_TRUE(r.fire());  // the first check: 1.5 s after the start
    ASSERT_EQ(r.timer.next_delay(), std::chrono::nanoseconds(500ms));
    PipelineRig::append(path, c.appended);
    ASSERT_TRUE(r.fire());

    EXPECT_EQ(a->behavior(), "deny");
    EXPECT_EQ(b->behavior(), "deny");
    EXPECT_EQ(other->behavior(), std::nullopt);
    EXPECT_EQ(r.pending_ids(), std::vector<std::string>{"o"});
    EXPECT_EQ(test::leveled(capture, kWatcherLogTarget),
              (std::vector<std::string>{
                  "info [CHAIN] watcher started for session S",
                  "info [CHAIN] watcher: detected user rejection for session S",
                  "warn [NT_TRACE][approval:deny_origin] origin=transcript_user_rejected session=S ids=[\"a\", \"b\"] "
                  "transcript=" + path,
              }));
    EXPECT_EQ(r.activity(),
              (std::vector<ActivityEntry>{{"info", "approval", "Cancelled: [\"a\", \"b\"] (terminal rejected)"}}));
    // Two entries are denied, but the windows are told once for the whole batch.
    EXPECT_EQ(r.approval_updates(), 1u);
    EXPECT_EQ(r.timer.pending(), 0u) << "the watcher ends after a rejection";
  }
}

// Near misses of the rejection texts: a blank after the colon, a lower-case first letter, and the
// interruption text without its opening bracket. None may deny, so matching is exact in case and
// spacing.
TEST_F(Watcher, AppendedTextsThatAreNoRejection) {
  for (const std::string& appended : {
           std::string(R"({"toolUseResult": "User rejected tool use"})"),  // a blank after the colon
           std::string(R"({"toolUseResult":"user rejected tool use"})"),
           std::string("[request interrupted by user]"),
           std::string("Request interrupted by user"),
       }) {
    SCOPED_TRACE(appended);
    PipelineRig r;
    const std::string path = r.write_file("t.jsonl", "");
    auto a = r.enqueue({.id = "a"});
    permission::start_permission_watcher(r.st->permission, request_for("S", path));
    r.drain();
    ASSERT_TRUE(r.fire());
    PipelineRig::append(path, appended + "\n");
    ASSERT_TRUE(r.fire());
    // A further cycle after the one that read the text shows that it is not matched late either.
    ASSERT_TRUE(r.fire());
    EXPECT_EQ(a->behavior(), std::nullopt);
    EXPECT_EQ(r.pending_ids(), std::vector<std::string>{"a"});
    EXPECT_EQ(r.timer.pending(), 1u) << "still watching";
  }
}

// The first check takes the file's length as the offset without looking at the content. Here that
// is 21 + 57 = 78 bytes, so the early rejection lies before the offset and the later cycles pass
// over it. The second append starts at byte 78 and is found.
TEST_F(Watcher, BytesAppendedDuringTheFirstSecondAndAHalfAreNeverRead) {
  auto a = rig.enqueue({.id = "a"});
  start();
  PipelineRig::append(transcript, kRejected);
  ASSERT_TRUE(rig.fire());
  ASSERT_TRUE(rig.fire());
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), std::nullopt);
  // Only what comes later counts.
  PipelineRig::append(transcript, kRejected);
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), "deny");
}

TEST_F(Watcher, NoTranscriptPathStartsNothingAndAMissingFileEndsAtOnceWithoutALine) {
  rig.enqueue({.id = "a"});
  permission::start_permission_watcher(rig.st->permission, request_for("S", std::nullopt));
  rig.drain();
  EXPECT_EQ(rig.timer.pending(), 0u);

  // The second path is the existing transcript followed by a NUL byte and an x. Cut at the NUL it
  // would name a real file and leave a timer wait behind, so zero waits show that the whole path
  // is used.
  for (const std::string& path : {(rig.dir.path() / "missing.jsonl").string(),
                                 transcript + std::string("\0x", 2)}) {
    permission::start_permission_watcher(rig.st->permission, request_for("S", path));
    rig.drain();
    EXPECT_EQ(rig.timer.pending(), 0u);
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(Watcher, ADecisionElsewhereEndsItAtTheNextCycle) {
  auto a = rig.enqueue({.id = "a"});
  start();
  ASSERT_TRUE(rig.fire());
  ASSERT_TRUE(rig.fire());
  rig.approvals->with_lock([](permission::ApprovalQueue& q) { q.resolve("a", "allow"); });
  // The rejection is in the file before the next cycle, yet the entry keeps "allow": a session
  // without pending entries ends the watcher with no denial and no update to the windows.
  PipelineRig::append(transcript, kRejected);
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), "allow");
  EXPECT_EQ(rig.timer.pending(), 0u);
  EXPECT_EQ(lines().back(), "info [CHAIN] watcher: approval already resolved, exiting");
  EXPECT_EQ(rig.approval_updates(), 0u);
}

TEST_F(Watcher, OfTwoWatchersOfOneSessionOnlyOneCancels) {
  auto a = rig.enqueue({.id = "a"});
  start();
  auto b = rig.enqueue({.id = "b"});
  start();
  // Sleeps end oldest first, and a watcher that sleeps again queues behind the other. Two fires
  // therefore move each watcher on by one step, here and for the cycles below.
  ASSERT_TRUE(rig.fire());
  ASSERT_TRUE(rig.fire());  // both first checks done
  PipelineRig::append(transcript, kRejected);
  ASSERT_TRUE(rig.fire());
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), "deny");
  EXPECT_EQ(b->behavior(), "deny");
  // The watcher whose cycle comes first denies both a and b, as they share the session. The second
  // then finds nothing pending and exits, which keeps the log, the activity entry and the window
  // update single.
  std::size_t deny_lines = 0, exited = 0;
  for (const auto& l : lines()) {
    if (l.find("origin=transcript_user_rejected") != std::string::npos) ++deny_lines;
    if (l.find("approval already resolved, exiting") != std::string::npos) ++exited;
  }
  EXPECT_EQ(deny_lines, 1u);
  EXPECT_EQ(exited, 1u) << "the other finds the session without pending entries";
  EXPECT_EQ(rig.activity().size(), 1u);
  EXPECT_EQ(rig.approval_updates(), 1u);
  EXPECT_EQ(rig.timer.pending(), 0u);
}

// The offset never moves back when a file shrinks. After the first check it is 100; the rewritten
// file has 57 + 20 = 77 bytes and is not read. With 60 more it has 137, and the read covers bytes
// 100 to 136, all z, so the rejection at the start stays unseen. Only the one appended at byte 137
// denies.
TEST_F(Watcher, AFileRewrittenShorterIsReadAgainOnlyPastTheOldOffset) {
  auto a = rig.enqueue({.id = "a"});
  rig.write_file("t.jsonl", std::string(100, 'x'));
  start();
  ASSERT_TRUE(rig.fire());  // offset 100
  // Rewritten shorter, holding the rejection: not read while it is not longer than 100.
  rig.write_file("t.jsonl", kRejected + std::string(20, 'y'));
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), std::nullopt);
  // Grown past the old offset: only the bytes from 100 on are read.
  PipelineRig::append(transcript, std::string(60, 'z'));
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), std::nullopt);
  PipelineRig::append(transcript, kRejected);
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), "deny");
}

TEST_F(Watcher, InvalidBytesAroundTheTextStillMatch) {
  auto a = rig.enqueue({.id = "a"});
  start();
  ASSERT_TRUE(rig.fire());
  // 0xff and 0xfe can't occur in UTF-8, and 0xc3 opens a sequence that never ends. The search has
  // to survive both, since a read may also stop in the middle of a character.
  PipelineRig::append(transcript, std::string("\xff\xfe") + kRejected + "\xc3");
  ASSERT_TRUE(rig.fire());
  EXPECT_EQ(a->behavior(), "deny");
}

}  // namespace
