/*
 * Checks the per-session message store, from naming a file up to concurrent writers. The plain
 * functions come first: the file name built from a session id, and the line format as written and
 * parsed. The fixture tests then drive upserts, payload appends and queries against a temporary
 * folder and compare the ring in memory with the bytes on disk. They share one manual clock, so
 * cache ageing moves by explicit steps. Tests that need a fresh load build a second history over
 * the same folder, because the first would answer from its cache.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/paths.h"
#include "core/text.h"
#include "fakes/temp_dir.h"
#include "state/session_history.h"
#include "state/session_history_disk.h"

using namespace nimbet;
using namespace nimbet::state;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds expected lines through history_line itself, so tests using it check which messages a file
// holds and in what order; the exact bytes are pinned elsewhere by literal strings. No line feed
// is added, which lets a test leave the last line open.
std::string line(std::string_view sid, std::string_view id, std::string_view role, std::string_view text, int64_t ts) {
  return history_line(StoredMessage{std::string(sid), std::string(id), std::string(role), std::string(text), ts});
}

// A failed read becomes a marker text, so a missing file shows as a plain mismatch in the
// comparison.
std::string read(const fs::path& p) { return files::read_file(p).value_or("<unreadable>"); }

// Reduces messages to their ids in the given order, so one comparison checks both membership and
// order.
std::vector<std::string> ids(const std::vector<StoredMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

std::vector<int64_t> stamps(const std::vector<StoredMessage>& ms) {
  std::vector<int64_t> out;
  for (const auto& m : ms) out.push_back(m.ts);
  return out;
}

// Counts direct entries without descending. The iterator throws for a folder that does not exist,
// so a count of 0 also proves that the folder is there.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// Member order matters: folder is derived from dir, and h takes both folder and clock and goes on
// reading the clock, so h has to stay below them. Destruction then runs the other way round.
struct HistoryFixture : ::testing::Test {
  test::TempDir dir;
  ManualClock clock;
  fs::path folder = dir.path() / "sessions";
  SessionHistory h{folder, 500, clock};
  int writes = 0;
  // Counts in the hook that runs before the rename, so one count is one write that got that far.
  // The empty Status lets the write go on; a failing one would stop it.
  void count_writes() {
    h.set_before_rename_for_test([this]() -> Status {
      ++writes;
      return {};
    });
  }
  fs::path file(std::string_view sid) const { return history_file_name(folder, sid); }
  // Asks for 1000 messages, above the limit of 500, so the result is the whole ring. It goes
  // through h and its cache and therefore shows memory, which may differ from the file.
  std::vector<StoredMessage> all(std::string_view sid) { return session_history_messages(h, sid, 1000); }
};

}  // namespace

TEST(HistoryFileName, MapsHashesAndKeepsTheLast80) {
  const fs::path f("/s");
  // The slash becomes "_", so an id cannot point into a subfolder. The hash is spelled out, so a
  // change of hashing, which would leave existing files unfound, fails here.
  EXPECT_EQ(history_file_name(f, "a/b"), fs::path("/s/a_b-e620c3190468cf61.jsonl"));
  // Same mapped text, different files.
  const auto dot = history_file_name(f, "a.b").filename().string();
  const auto under = history_file_name(f, "a_b").filename().string();
  EXPECT_TRUE(dot.starts_with("a_b-"));
  EXPECT_TRUE(under.starts_with("a_b-"));
  EXPECT_NE(dot, under);
  // One "_" per character, not per byte; letters, digits and "-" kept.
  EXPECT_TRUE(history_file_name(f, "Zé 9-x").filename().string().starts_with("Z__9-x-"));
  // 90 mapped characters: only the last 80 stay.
  const std::string long_id = std::string(10, 'a') + std::string(80, 'b');
  // The hash covers all 90 characters, not just the 80 kept, so ids that share a long ending are
  // still told apart.
  EXPECT_EQ(history_file_name(f, long_id).filename().string(),
            std::string(80, 'b') + "-" + text::fnv1a_hex(long_id) + ".jsonl");
}

// The parser takes an object in another key order, unknown extra keys, trailing spaces, and an
// array of the five values in field order. It refuses a missing, repeated or null field, a ts that
// is text, has a fraction or does not fit in 64 signed bits (9223372036854775808 is one too
// large), anything after the value, bytes that are not UTF-8, and an empty line.
TEST(HistoryLine, ValidityOfLines) {
  struct Case {
    const char* line;
    bool valid;
  } cases[] = {
      {R"({"session_id":"s","id":"i","role":"user","text":"t","ts":5})", true},
      {R"(["s","i","user","t",5])", true},
      {R"({"ts":-5,"text":"t","role":"x","id":"i","session_id":"s","extra":[1,{"a":null}]})", true},
      {R"({"session_id":"s","id":"i","role":"user","text":"t","ts":5}   )", true},
      {R"({"session_id":"s","id":"i","role":"user","text":"t"})", false},
      {R"({"session_id":"s","id":"i","id":"j","role":"user","text":"t","ts":5})", false},
      {R"({"session_id":"s","id":null,"role":"user","text":"t","ts":5})", false},
      {R"({"session_id":"s","id":"i","role":"user","text":"t","ts":5.0})", false},
      {R"({"session_id":"s","id":"i","role":"user","text":"t","ts":9223372036854775808})", false},
      {R"({"session_id":"s","id":"i","role":"user","text":"t","ts":"5"})", false},
      {R"({"session_id":"s","id":"i","role":"user","text":"t","ts":5} x)", false},
      {"{\"session_id\":\"s\",\"id\":\"i\",\"role\":\"user\",\"text\":\"\xff\",\"ts\":5}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_history_line(c.line).has_value(), c.valid) << c.line;
  }
  auto m = parse_history_line(R"({"session_id":"s1","id":"u2","role":"user","text":"fix the build","ts":1700000000000})");
  ASSERT_TRUE(m);
  // Parsing and writing again gives the same bytes, which fixes the key order and the absence of
  // spaces.
  EXPECT_EQ(history_line(*m), R"({"session_id":"s1","id":"u2","role":"user","text":"fix the build","ts":1700000000000})");
}

// The line writer is hand-made for speed; it must write exactly what the JSON library
// writes, and read back the same message.
TEST(HistoryLine, SameBytesAsTheJsonWriter) {
  // Covers the short escapes, other control characters, UTF-8 sequences of two to four bytes, and
  // the separators U+2028 and U+2029. The text with a NUL needs the explicit length 5: built from
  // the bare literal it would end after "nul".
  const std::string texts[] = {
      "plain", "", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("nul\0x", 5),
      "\x01\x1f\x7f", "caf\xc3\xa9 \xe9\xa1\xb9 \xf0\x9f\x98\x80", "\u2028\u2029",
  };
  for (const auto& t : texts) {
    // The ts is the smallest 64-bit value. It is written as a subtraction because
    // 9223372036854775808 does not fit in a signed 64-bit literal before the minus sign applies.
    const StoredMessage m{t, t + "-id", "user", t, -9'223'372'036'854'775'807 - 1};
    // ordered_json keeps insertion order. Plain json sorts its keys and would put "id" before
    // "session_id", so the bytes could not match.
    nlohmann::ordered_json o{{"session_id", m.session_id}, {"id", m.id}, {"role", m.role}, {"text", m.text}, {"ts", m.ts}};
    EXPECT_EQ(history_line(m), o.dump()) << t;
    // The empty text survives this round trip too: dropping blank texts is up to the upsert, not
    // the line format.
    EXPECT_EQ(parse_history_line(history_line(m)), m) << t;
  }
  // Bytes that are not UTF-8 never make an unreadable line.
  const StoredMessage bad{"s", "i", "user", "a\xff" "b", 1};
  // The byte 0xff is replaced by U+FFFD (ef bf bd), since the parser refuses raw bad bytes. The
  // literals are split before "b" because b is a hex digit and would otherwise be read as part of
  // the escape.
  EXPECT_EQ(history_line(bad), "{\"session_id\":\"s\",\"id\":\"i\",\"role\":\"user\",\"text\":\"a\xef\xbf\xbd" "b\",\"ts\":1}");
}

TEST_F(HistoryFixture, FileHoldsTheRingOneCompactLinePerMessage) {
  // Session id, message id and text are all stored trimmed. The next call uses the bare "s1" and
  // lands in the same session and file.
  session_history_upsert(h, " s1 ", " u2 ", "user", " fix the build ", 1'700'000'000'000);
  // The line feed inside the text is written as an escape, so one message stays one physical line.
  session_history_upsert(h, "s1", "a1", "assistant", "done \"quoted\"\nnext", 1'700'000'000'001);
  EXPECT_EQ(read(file("s1")),
            R"({"session_id":"s1","id":"u2","role":"user","text":"fix the build","ts":1700000000000})"
            "\n"
            R"({"session_id":"s1","id":"a1","role":"assistant","text":"done \"quoted\"\nnext","ts":1700000000001})"
            "\n");
  // A new history over the same folder loads the same messages.
  SessionHistory again(folder, 500, clock);
  // The new history has nothing cached and must read the file, while all() answers from h, so this
  // compares disk with memory.
  EXPECT_EQ(session_history_messages(again, "s1", 10), all("s1"));
}

// The files are written before h has seen these sessions, so the first query on each is what loads
// it.
TEST_F(HistoryFixture, LoadingSkipsBadLinesAndKeepsTheLastLimit) {
  ASSERT_TRUE(files::ensure_dir(folder));
  // Each bad part costs only itself: a CRLF ending, an empty line, text that is not JSON, and a
  // broken UTF-8 sequence (0xc3 needs a continuation byte, and "(" is none). The messages a, b and
  // c around them are kept.
  std::string data = line("s", "a", "user", "one", 1) + "\r\n\n" + "{not json}\n" + line("s", "b", "assistant", "two", 2) +
                     "\n" + "{\"session_id\":\"s\",\"id\":\"x\",\"role\":\"user\",\"text\":\"\xc3(\",\"ts\":3}\n" +
                     line("s", "c", "user", "three", 4);  // no final line feed
  ASSERT_TRUE(files::write_atomic(file("s"), data));
  EXPECT_EQ(ids(all("s")), (std::vector<std::string>{"a", "b", "c"}));

  std::string many;
  // 600 lines against a limit of 500: the first 100, m0 to m99, are dropped, so m100 becomes the
  // oldest in the ring.
  for (int i = 0; i < 600; ++i) many += line("big", "m" + std::to_string(i), "user", "t" + std::to_string(i), i) + "\n";
  ASSERT_TRUE(files::write_atomic(file("big"), many));
  auto loaded = all("big");
  ASSERT_EQ(loaded.size(), 500u);
  EXPECT_EQ(loaded.front().id, "m100");
  EXPECT_EQ(loaded.back().id, "m599");
  // One more message pushes out m100. The file is written from the whole ring, so it goes from 600
  // lines to 500 and starts at m101.
  session_history_upsert(h, "big", "new", "user", "new", 1000);
  const auto text = read(file("big"));
  // Counting line feeds counts messages, because each line ends with one and those inside a text
  // are escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_TRUE(text.starts_with(line("big", "m101", "user", "t101", 101) + "\n"));
  EXPECT_TRUE(text.ends_with(line("big", "new", "user", "new", 1000) + "\n"));
}

TEST_F(HistoryFixture, LimitDropsTheOldestFromRingAndFile) {
  SessionHistory small(folder, 3, clock);
  // With room for three, the fourth message removes m1 from memory and file alike.
  for (int i = 1; i <= 4; ++i) session_history_upsert(small, "s", "m" + std::to_string(i), "user", "t", i);
  EXPECT_EQ(ids(session_history_messages(small, "s", 10)), (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_EQ(read(file("s")), line("s", "m2", "user", "t", 2) + "\n" + line("s", "m3", "user", "t", 3) + "\n" +
                                 line("s", "m4", "user", "t", 4) + "\n");
  // A limit of 0 is raised to 1, so the newest message is still kept: after a and b only b is
  // left.
  SessionHistory zero(dir.path() / "z", 0, clock);
  EXPECT_EQ(zero.limit(), 1u);
  session_history_upsert(zero, "s", "a", "user", "x", 1);
  session_history_upsert(zero, "s", "b", "user", "y", 2);
  EXPECT_EQ(ids(session_history_messages(zero, "s", 10)), (std::vector<std::string>{"b"}));
}

// The table runs in order against one store, so accepted rows pile up in session "s" and the write
// count grows with them.
TEST_F(HistoryFixture, UpsertTrimsMapsRolesAndReplacesInPlace) {
  count_writes();
  // After trimming, "user" stays a user role, while "User", "tool" and the empty role are stored
  // as "assistant". A session id, message id or text that is blank after trimming stores nothing.
  struct Case {
    const char* sid;
    const char* id;
    const char* role;
    const char* text;
    const char* stored_role;  // nullptr: nothing stored
  } cases[] = {
      {"s", "r1", "User", "a", "assistant"},  {"s", "r2", "tool", "b", "assistant"},
      {"s", "r3", " user ", "c", "user"},     {"s", "r4", "", "d", "assistant"},
      {" ", "r5", "user", "e", nullptr},      {"s", "  ", "user", "f", nullptr},
      {"s", "r7", "user", " \t ", nullptr},
  };
  int expected_writes = 0;
  for (const auto& c : cases) {
    session_history_upsert(h, c.sid, c.id, c.role, c.text, 7);
    auto ms = all(c.sid);
    // found points into ms, so the result needs a name; searching the temporary from all() would
    // leave an iterator into a destroyed vector.
    auto found = std::find_if(ms.begin(), ms.end(), [&](const StoredMessage& m) { return m.id == c.id; });
    if (c.stored_role) {
      ++expected_writes;
      ASSERT_NE(found, ms.end()) << c.id;
      EXPECT_EQ(found->role, c.stored_role) << c.id;
    } else {
      EXPECT_EQ(found, ms.end()) << c.id;
    }
    // Checked for refused rows too: they must not cause a write, so the count stays at 4 after r4.
    EXPECT_EQ(writes, expected_writes) << c.id;
  }
  // Same id, text and role: nothing written. New text: replaced in place with the new ts.
  session_history_upsert(h, "s", "r3", "user", " c ", 99);
  // The comparison uses the trimmed text: " c " equals the stored "c".
  EXPECT_EQ(writes, expected_writes);
  // Index 2 is r3. Its ts is still the 7 from the table, not the 99 just passed, so an unchanged
  // message keeps its time as well.
  EXPECT_EQ(all("s")[2].ts, 7);
  session_history_upsert(h, "s", "r3", "assistant", "c2", 99);
  EXPECT_EQ(writes, expected_writes + 1);
  EXPECT_EQ(ids(all("s")), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(all("s")[2], (StoredMessage{"s", "r3", "assistant", "c2", 99}));
}

// Turning a payload into rows is a separate step that touches no store. It gives at most two rows
// here, the user's prompt before the reply.
TEST(HistoryRows, FromPayload) {
  // A missing or blank message id is replaced by "text-" and a hash of the text. The text is
  // hashed as received, with its spaces.
  const std::string h_fix = "text-" + text::fnv1a_hex(" fix ");
  // Ids are trimmed, texts are not. transcript_message_text wins over msg, and msg counts only
  // when msg_kind is "assistant". A role that is absent or not a string becomes "assistant", but
  // an empty one is passed on as it is. A blank, null or missing session id, or a payload that is
  // not an object, gives no rows.
  struct Case {
    json payload;
    std::vector<HistoryRow> rows;
  } cases[] = {
      {json{{"session_id", " s "}, {"last_user_message", " fix "}, {"last_user_message_id", " u1 "},
            {"transcript_message_text", "r"}, {"transcript_message_id", "t1"}, {"transcript_message_role", ""}},
       {{"s", "u1", "user", " fix "}, {"s", "t1", "", "r"}}},
      {json{{"session_id", "s"}, {"last_user_message", " fix "}, {"last_user_message_id", "  "}},
       {{"s", h_fix, "user", " fix "}}},
      {json{{"session_id", "s"}, {"transcript_message_text", "r"}, {"transcript_message_role", 3}},
       {{"s", "text-" + text::fnv1a_hex("r"), "assistant", "r"}}},
      {json{{"session_id", "s"}, {"msg", "m"}, {"msg_kind", "assistant"}},
       {{"s", "text-" + text::fnv1a_hex("m"), "assistant", "m"}}},
      {json{{"session_id", "s"}, {"msg", "m"}, {"msg_kind", "tool"}}, {}},
      {json{{"session_id", "s"}, {"msg", "m"}, {"msg_kind", "assistant"}, {"transcript_message_text", "r"}},
       {{"s", "text-" + text::fnv1a_hex("r"), "assistant", "r"}}},
      {json{{"session_id", "  "}, {"last_user_message", "x"}}, {}},
      {json{{"session_id", nullptr}, {"last_user_message", "x"}}, {}},
      {json{{"last_user_message", "x"}}, {}},
      {json::array({1, 2}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(history_rows_from_payload(c.payload), c.rows) << c.payload.dump();
}

TEST_F(HistoryFixture, AppendDeduplicatesRepeats) {
  // The turn_start flag is what separates a repeated prompt from the same words asked again, so
  // the calls vary it together with id and text.
  auto prompt = [](const char* id, const char* text, bool turn_start) {
    return json{{"session_id", "s"}, {"last_user_message", text}, {"last_user_message_id", id},
                {"turn_start", turn_start}};
  };
  // A prompt repeated within a turn is stored once; a new turn stores it again.
  session_history_append(h, prompt("u1", "fix", true), 100);
  // The new id u2 does not help: same text, same turn, so it counts as a repeat of u1.
  session_history_append(h, prompt("u2", "fix", false), 200);
  EXPECT_EQ(ids(all("s")), (std::vector<std::string>{"u1"}));
  // Padded text still compares equal to the stored "fix"; it is turn_start that makes u3 a message
  // of its own.
  session_history_append(h, prompt("u3", " fix ", true), 300);
  EXPECT_EQ(ids(all("s")), (std::vector<std::string>{"u1", "u3"}));

  // The prompt gets the base ts, the reply base + 1.
  const std::string synthetic = "text-" + text::fnv1a_hex("the reply");
  session_history_append(h, json{{"session_id", "s"}, {"last_user_message", "next"}, {"msg", "the reply"},
                                 {"msg_kind", "assistant"}},
                         400);
  auto ms = all("s");
  // u1, u3, the new prompt and its reply. The assert guards the indexes 2 and 3 used below.
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[2].ts, 400);
  EXPECT_EQ(ms[3].id, synthetic);
  EXPECT_EQ(ms[3].ts, 401);
  // The same reply again without an id: skipped.
  session_history_append(h, json{{"session_id", "s"}, {"transcript_message_text", " the reply "}}, 500);
  // The repeat had spaces around its text, which gives a different synthetic id. The skip
  // therefore rests on comparing trimmed texts, not on equal ids.
  EXPECT_EQ(all("s").size(), 4u);
  // Now with its real id: takes over the synthetic id in place, no second copy.
  session_history_append(h, json{{"session_id", "s"}, {"transcript_message_text", "the reply"},
                                 {"transcript_message_id", "a9"}},
                         600);
  ms = all("s");
  ASSERT_EQ(ms.size(), 4u);
  // Only the id changes: the message keeps its place and its ts of 401, not the 600 of this call.
  EXPECT_EQ(ms[3], (StoredMessage{"s", "a9", "assistant", "the reply", 401}));
  // The file is rewritten as well, so a later load finds the real id and no trace of the synthetic
  // one.
  EXPECT_EQ(read(file("s")).find(synthetic), std::string::npos);
  // A user message with the reply's text does not count as a stored reply.
  session_history_append(h, json{{"session_id", "s"}, {"last_user_message", "echo"}, {"last_user_message_id", "u9"}, {"turn_start", true}}, 700);
  session_history_append(h, json{{"session_id", "s"}, {"msg", "echo"}, {"msg_kind", "assistant"}}, 800);
  ms = all("s");
  // The four from before, the user's "echo" and the assistant's "echo".
  ASSERT_EQ(ms.size(), 6u);
  EXPECT_EQ(ms[5].role, "assistant");
  EXPECT_EQ(ms[5].text, "echo");
}

TEST_F(HistoryFixture, Queries) {
  // Ring order differs from ts order: m2 is updated with a later ts and keeps its place.
  for (int i = 1; i <= 10; ++i) session_history_upsert(h, "s", "m" + std::to_string(i), "user", "t", i * 10);
  // By ts the session now reads m1 (10), m3 (30) and so on to m10 (100), then m2 (1000).
  session_history_upsert(h, "s", "m2", "user", "changed", 1000);
  using V = std::vector<std::string>;
  // This query takes the tail of the ring and ignores ts, so m2 is not among the last three.
  EXPECT_EQ(ids(session_history_messages(h, "s", 3)), (V{"m8", "m9", "m10"}));
  EXPECT_EQ(ids(session_history_messages(h, "s", 0)), V{});
  // A bound of 0 or less means no bound and gives the ring's tail; by ts, m2 would have to be in
  // it.
  EXPECT_EQ(ids(session_history_after(h, "s", 0, 2)), (V{"m9", "m10"}));
  EXPECT_EQ(ids(session_history_after(h, "s", -5, 2)), (V{"m9", "m10"}));
  // Strictly later than 50 and counted from the oldest: 60, 70, 80.
  EXPECT_EQ(ids(session_history_after(h, "s", 50, 3)), (V{"m6", "m7", "m8"}));
  // m9 has exactly 90 and is left out; the rest comes in ascending ts.
  EXPECT_EQ(stamps(session_history_after(h, "s", 90, 10)), (std::vector<int64_t>{100, 1000}));
  EXPECT_EQ(ids(session_history_before(h, "s", 0, 2)), (V{"m9", "m10"}));
  // All ten are earlier than 2000, so the three latest by ts remain (90, 100, 1000), again
  // ascending.
  EXPECT_EQ(ids(session_history_before(h, "s", 2000, 3)), (V{"m9", "m10", "m2"}));
  // m4 has exactly 40 and is left out, and m2 has moved to 1000, so fewer than the five asked for
  // come back.
  EXPECT_EQ(ids(session_history_before(h, "s", 40, 5)), (V{"m1", "m3"}));
  // Equal ts keep ring order.
  session_history_upsert(h, "e", "b", "user", "x", 5);
  session_history_upsert(h, "e", "a", "user", "y", 5);
  // b was stored first. Sorting by id would give a, b.
  EXPECT_EQ(ids(session_history_after(h, "e", 1, 5)), (V{"b", "a"}));
  EXPECT_EQ(ids(session_history_before(h, "e", 9, 5)), (V{"b", "a"}));
}

// Each call gets an empty or whitespace id, and the final count shows that neither changing nor
// querying left a file.
TEST_F(HistoryFixture, BlankSessionIdHasNoRowsNoFileAndNoMessages) {
  session_history_append(h, json{{"session_id", " \t"}, {"last_user_message", "x"}}, 1);
  session_history_upsert(h, "", "i", "user", "x", 1);
  EXPECT_TRUE(session_history_messages(h, " ", 10).empty());
  EXPECT_TRUE(session_history_after(h, "", 5, 10).empty());
  EXPECT_TRUE(session_history_before(h, " ", 5, 10).empty());
  EXPECT_EQ(entries_in(folder), 0u);
}

TEST_F(HistoryFixture, CacheDropsLeastRecentlyUsedAndIdleSessions) {
  // Changes the file behind the history, so answers reveal their source: "cached" is the ring in
  // memory, "from-file" a fresh load. An ASSERT in a lambda ends only the lambda, not the test.
  auto rewrite_behind_our_back = [&](const std::string& sid, const std::string& id) {
    ASSERT_TRUE(files::write_atomic(file(sid), line(sid, id, "user", "x", 1) + "\n"));
  };
  session_history_upsert(h, "s0", "cached", "user", "x", 1);
  for (int i = 1; i <= 15; ++i) {
    // The step of 1 ms gives the sessions different times of last use, so it is clear which one is
    // the oldest.
    clock.advance_ms(1);
    session_history_upsert(h, "s" + std::to_string(i), "m", "user", "x", 1);
  }
  // 16 cached: s0 still answers from memory.
  rewrite_behind_our_back("s0", "from-file");
  EXPECT_EQ(ids(all("s0")), std::vector<std::string>{"cached"});
  // s0 was just used, so the 17th session drops s1, which loads again from its file.
  rewrite_behind_our_back("s1", "from-file");
  // The cache is full with 16 sessions. s1 was last used after the first step and s0 after the
  // last, so s1 has to go.
  session_history_upsert(h, "s16", "m", "user", "x", 1);
  EXPECT_EQ(ids(all("s0")), std::vector<std::string>{"cached"});
  EXPECT_EQ(ids(all("s1")), std::vector<std::string>{"from-file"});

  // Idle for 600 s: dropped at the next miss, even with room left.
  SessionHistory idle(folder, 500, clock);
  session_history_upsert(idle, "a", "cached", "user", "x", 1);
  // One millisecond short of the limit: the miss on "b" below leaves "a" in the cache.
  clock.advance(kHistoryIdleDrop - std::chrono::milliseconds(1));
  rewrite_behind_our_back("a", "from-file");
  EXPECT_EQ(ids(session_history_messages(idle, "b", 1)), std::vector<std::string>{});
  // This read also counts as a use, so the idle time of "a" starts again here.
  EXPECT_EQ(ids(session_history_messages(idle, "a", 5)), std::vector<std::string>{"cached"});
  clock.advance(kHistoryIdleDrop);
  // The miss on "c" triggers the drop. "a" has now been idle for exactly the limit, which is
  // enough.
  EXPECT_TRUE(session_history_messages(idle, "c", 1).empty());
  EXPECT_EQ(ids(session_history_messages(idle, "a", 5)), std::vector<std::string>{"from-file"});
}

// An unreadable file (here a folder at its path) is never written over: it is moved aside
// whole, and the session starts a new file.
TEST_F(HistoryFixture, UnreadableFileIsKeptAside) {
  log::Capture cap;
  ASSERT_TRUE(files::ensure_dir(file("s")));
  ASSERT_TRUE(files::write_atomic(file("s") / "inside", "precious"));
  session_history_upsert(h, "s", "m1", "user", "hello", 1);
  fs::path aside = file("s");
  // += appends to the file name itself; / would name something inside the folder.
  aside += ".unreadable";
  EXPECT_EQ(read(aside / "inside"), "precious");
  EXPECT_EQ(read(file("s")), line("s", "m1", "user", "hello", 1) + "\n");
  EXPECT_TRUE(cap.contains("unreadable"));

  // A second failure never replaces the first copy.
  SessionHistory again(folder, 500, clock);
  // The good file written above has to go before a folder can take its path.
  ASSERT_TRUE(fs::remove(file("s")));
  ASSERT_TRUE(files::ensure_dir(file("s")));
  ASSERT_TRUE(files::write_atomic(file("s") / "inside", "second"));
  // This history has not loaded "s" yet, so the upsert meets the second folder. The first aside
  // name is taken, so it moves on to ".unreadable.1".
  session_history_upsert(again, "s", "m2", "user", "again", 2);
  EXPECT_EQ(read(aside / "inside"), "precious");
  fs::path aside2 = file("s");
  aside2 += ".unreadable.1";
  EXPECT_EQ(read(aside2 / "inside"), "second");
  // Only m2: m1 was in the file removed above, and the session started again from nothing.
  EXPECT_EQ(ids(session_history_messages(again, "s", 5)), std::vector<std::string>{"m2"});
}

TEST_F(HistoryFixture, UnreadableFileThatCannotBeMovedIsNotWritten) {
  // The folder at the file's path holds a file named like the first aside name, and the
  // aside names are all taken, so nothing can be moved: the history keeps changes in memory
  // only and leaves the path alone.
  ASSERT_TRUE(files::ensure_dir(file("s")));
  ASSERT_TRUE(files::write_atomic(file("s") / "inside", "precious"));
  // Takes ".unreadable" and ".unreadable.1" to ".unreadable.999". The test holds only while the
  // store tries no further names.
  for (int n = 0; n < 1000; ++n) {
    fs::path p = file("s");
    p += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
    std::ofstream(p) << "taken";
  }
  session_history_upsert(h, "s", "m1", "user", "hello", 1);
  EXPECT_EQ(ids(all("s")), std::vector<std::string>{"m1"});
  EXPECT_TRUE(fs::is_directory(file("s")));
  EXPECT_EQ(read(file("s") / "inside"), "precious");
}

TEST_F(HistoryFixture, FailedWriteKeepsOldFileAndTheChangeForTheNextWrite) {
  session_history_upsert(h, "s", "m1", "user", "one", 1);
  const std::string before = read(file("s"));
  // The failure comes before the rename, so the old file is still whole.
  h.set_before_rename_for_test([] { return Status(fail("disk full")); });
  session_history_upsert(h, "s", "m2", "user", "two", 2);
  EXPECT_EQ(read(file("s")), before);
  EXPECT_EQ(entries_in(folder), 1u);  // no temporary file left
  // A failed write does not undo the change in memory.
  EXPECT_EQ(ids(all("s")), (std::vector<std::string>{"m1", "m2"}));
  h.set_before_rename_for_test({});
  session_history_upsert(h, "s", "m3", "user", "three", 3);
  // m2 reaches the disk together with m3, because each write stores the whole ring and not just
  // the latest change.
  EXPECT_EQ(read(file("s")), before + line("s", "m2", "user", "two", 2) + "\n" + line("s", "m3", "user", "three", 3) + "\n");
}

// Concurrent writers of one session, while other sessions push it out of the cache: the file
// always ends as the newest ring, never an older copy.
TEST_F(HistoryFixture, ConcurrentChangesLeaveTheNewestRingInTheFile) {
  // 4 * 40 = 160 messages stay under the limit of 500, so none is dropped and the size below can
  // be exact. Larger numbers must keep to that limit.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the references are fine since the threads
    // are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        session_history_upsert(h, "shared", "t" + std::to_string(t) + "-" + std::to_string(i), "user", "x", i);
        // Twenty other sessions plus "shared" exceed the 16 the cache holds, so "shared" can be
        // dropped and loaded again between writes.
        session_history_upsert(h, "other" + std::to_string((t * kEach + i) % 20), "m", "user", "x", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto ring = all("shared");
  EXPECT_EQ(ring.size(), static_cast<std::size_t>(kThreads * kEach));
  std::string expected;
  // The order depends on how the threads interleave, so the expected text is built from the ring
  // itself.
  for (const auto& m : ring) expected += history_line(m) + "\n";
  EXPECT_EQ(read(file("shared")), expected);
}

TEST(SessionHistoryApp, LivesInTheHomeFolder) {
  test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  auto h = new_app_session_history(paths::nimbet_home_dir());
  EXPECT_EQ(h->limit(), 500u);
  session_history_upsert(*h, "s1", "u2", "user", "fix the build", 1'700'000'000'000);
  // The expected path is spelled out from the temporary home instead of asking the paths code, so
  // this checks the folder layout too.
  EXPECT_EQ(read(history_file_name(home.path() / ".nimbet" / "sessions", "s1")),
            R"({"session_id":"s1","id":"u2","role":"user","text":"fix the build","ts":1700000000000})"
            "\n");
}
