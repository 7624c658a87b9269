// Reading transcript files and choosing the reader by source: real files in temporary
// folders, the WSL facts faked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_wsl_facts.h"
#include "transcript_test_util.h"

using namespace nimbet;
using namespace nimbet::state;
using nimbet::test::jsonl;
using nimbet::test::msg;
using nimbet::test::ReadCounter;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes transcripts into temporary folders and reads them back through the three entry points:
// raw text, newest message and newest user message. The file name decides how bytes are read: a
// name ending in .json is read whole, up to a cap and as strict UTF-8, while other names give only
// a tail with bad bytes replaced. The source name then chooses the reader, and for some sources a
// second pass follows when the first finds nothing. Fakes and counters stand beside the results,
// so that the tests can also check path lookups, log entries and bytes read.
std::string write_file(const fs::path& path, std::string_view bytes) {
  // Binary mode keeps the bytes exactly as given, which the tests on sizes and bad UTF-8 rely on.
  // The stream closes when the function returns, so the file is complete once the caller has its
  // path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

const std::string kClaudePrompt = R"({"type":"user","message":{"content":"first prompt"},"uuid":"u1"})";
const std::string kClaudeReply = R"({"type":"assistant","message":{"id":"a1","content":"first reply"}})";

// Claude-like lines that carry no message, to pad a transcript.
std::string filler_lines(std::size_t bytes) {
  // The result has exactly the size asked for: whole lines as long as they fit, then blanks. A
  // line is 58 bytes, so 60000 bytes hold 1034 lines, 59972 bytes, and 28 blanks.
  std::string out;
  const std::string line = R"({"type":"progress","data":{"note":"still working on it"}})" "\n";
  while (out.size() + line.size() <= bytes) out += line;
  // The blanks have no line feed after them, so whatever is appended next shares their line. That
  // does no harm, as blanks before a JSON value are allowed.
  out.append(bytes - out.size(), ' ');
  return out;
}

}  // namespace

// Only the last TRANSCRIPT_TAIL_BYTES of a line transcript are looked at, so a message further
// back counts as absent.
TEST(TranscriptText, LineTranscriptsGiveTheirTail) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  std::string body = jsonl({kClaudePrompt, kClaudeReply});
  // The messages stand at the very start, and the first filler brings the body to exactly 60000
  // bytes, which leaves 40000 for the second.
  body += filler_lines(60000 - body.size());
  body += filler_lines(40000);
  // The expected window below is worked out from 100000, so a wrong size has to end the test here.
  ASSERT_EQ(body.size(), 100000u);
  const auto path = write_file(dir.path() / "s.jsonl", body);

  auto text = read_transcript_text(path, wsl);
  ASSERT_TRUE(text);
  // The window is cut at an exact byte, even in the middle of a line; the partial first line is
  // left for the line parser to refuse.
  EXPECT_EQ(*text, body.substr(100000 - TRANSCRIPT_TAIL_BYTES));
  // The messages lie before the window.
  EXPECT_FALSE(read_transcript_message(path, "claude", wsl));
  EXPECT_FALSE(read_transcript_user_message(path, "claude", wsl));

  // The same messages inside the window are found.
  const auto near = write_file(dir.path() / "n.jsonl", filler_lines(60000) + jsonl({kClaudePrompt, kClaudeReply}));
  EXPECT_EQ(read_transcript_message(near, "claude", wsl), msg("assistant", "a1", "first reply"));
  EXPECT_EQ(read_transcript_user_message(near, "claude", wsl), msg("user", "u1", "first prompt"));
}

TEST(TranscriptText, InvalidUtf8InATailIsReplaced) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  // A lone bad byte and a three-byte sequence cut after two bytes each become one replacement
  // character. The literal is split after \xff because the c would otherwise be read as another
  // hex digit.
  const auto path = write_file(dir.path() / "s.txt", "ab\xff" "c\xe2\x82");
  EXPECT_EQ(read_transcript_text(path, wsl), "ab\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  // The byte \xe9 announces a three-byte sequence, but a quote follows. Only that byte may be
  // replaced: if the quote went with it, the JSON string would stay open and the message would be
  // lost.
  const auto line = write_file(dir.path() / "l.jsonl",
                               jsonl({R"({"type":"assistant","message":{"content":"caf)" "\xe9" R"("}})"}));
  EXPECT_EQ(read_transcript_message(line, "claude", wsl), msg("assistant", "", "caf\xEF\xBF\xBD"));
}

TEST(TranscriptText, JsonDocumentsAreReadWholeAndMustBeUtf8) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  std::string doc = R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","id":"d1","content":"a"}],"pad":")";
  // The padding makes the document longer than the tail window and puts the messages at its front,
  // so they can be found only if the whole file is read.
  doc += std::string(40000, 'x') + "\"}";
  const auto whole = write_file(dir.path() / "task.json", doc);
  EXPECT_EQ(read_transcript_text(whole, wsl), doc);
  EXPECT_EQ(read_transcript_message(whole, "cline", wsl), msg("assistant", "d1", "a"));
  EXPECT_EQ(read_transcript_message(whole, "hermes", wsl), msg("assistant", "d1", "a"));

  // Upper-case extension and other names are line transcripts: only the tail is read.
  const auto upper = write_file(dir.path() / "task.JSON", doc);
  // The extension is compared with its case, so .JSON gets the tail only. That piece starts inside
  // the padding and is no complete JSON value, which is why the document reader finds nothing in
  // it.
  EXPECT_EQ(read_transcript_text(upper, wsl)->size(), TRANSCRIPT_TAIL_BYTES);
  EXPECT_FALSE(read_transcript_message(upper, "cline", wsl));
  const auto other = write_file(dir.path() / "task.jsonl", doc);
  EXPECT_FALSE(read_transcript_message(other, "cline", wsl));

  // The same byte that is replaced in a line transcript makes a whole document unreadable.
  const auto bad = write_file(dir.path() / "bad.json", R"({"messages":[{"role":"user","content":"caf)" "\xe9" R"("}]})");
  EXPECT_FALSE(read_transcript_text(bad, wsl));
}

TEST(TranscriptText, UnreadablePathsGiveNoneSilently) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  fs::create_directory(dir.path() / "folder.jsonl");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
  // that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jsonl").c_str(), 0600), 0);
  // The file must exist for the path with a zero byte to mean anything: cut at that byte, as a C
  // string would be, the path would name this readable file.
  const auto real = write_file(dir.path() / "real.jsonl", jsonl({kClaudeReply}));
  log::Capture cap;
  for (const std::string& path : {std::string(), real + std::string(1, '\0') + "x", (dir.path() / "missing.jsonl").string(),
                                  (dir.path() / "missing.json").string(), (dir.path() / "folder.jsonl").string(),
                                  (dir.path() / "pipe.jsonl").string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(read_transcript_text(path, wsl));
    EXPECT_FALSE(read_transcript_message(path, "claude", wsl));
  }
  // A transcript that is missing or not a regular file gives no result and no log entry, unlike a
  // document over the cap.
  EXPECT_TRUE(cap.entries().empty());
}

TEST(TranscriptText, HugeLineTranscriptCostsOnlyItsTail) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  const auto path = (dir.path() / "big.jsonl").string();
  {
    // 200 MB, all but the end a hole: cheap to make, expensive to read.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = 200'000'000;
    // The line feed in front ends the long run of zero bytes left by the hole, so that the prompt
    // starts on a line of its own.
    const std::string tail = "\n" + jsonl({kClaudePrompt, kClaudeReply});
    // The file is first stretched to just short of its final size, and the write at that offset
    // then brings it to exactly 200,000,000 bytes.
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(tail.size())), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  ReadCounter counter;
  if (!counter.available()) GTEST_SKIP() << "/proc/self/io is not readable here";
  EXPECT_EQ(read_transcript_message(path, "claude", wsl), msg("assistant", "a1", "first reply"));
  // Taken once, right after the read, so that both limits below judge the same number.
  const uint64_t bytes = counter.bytes();
  EXPECT_LE(bytes, TRANSCRIPT_TAIL_BYTES);
  // Without this, a counter that missed the read and stayed at 0 would satisfy the upper limit
  // too.
  EXPECT_GT(bytes, 0u);
}

TEST(TranscriptText, JsonDocumentsAreCapped) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  const std::string head = R"({"messages":[{"role":"assistant","content":"capped"}],"pad":")";
  // The 2 stands for the closing quote and brace, so the document comes out at exactly the given
  // size. That size must be at least the length of the head plus 2.
  auto document_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };

  // A pair one byte apart shows that the cap itself is still allowed and the next byte is not.
  const auto at_cap = write_file(dir.path() / "at.json", document_of(TRANSCRIPT_DOCUMENT_MAX_BYTES));
  const auto over = write_file(dir.path() / "over.json", document_of(TRANSCRIPT_DOCUMENT_MAX_BYTES + 1));

  log::Capture cap;
  EXPECT_EQ(read_transcript_message(at_cap, "cline", wsl), msg("assistant", "", "capped"));
  EXPECT_TRUE(cap.entries().empty());

  // Started only after the accepted document was read, as the 16 MiB of that read must not count
  // here.
  ReadCounter counter;
  EXPECT_FALSE(read_transcript_message(over, "cline", wsl));
  // Refused by its size, before any byte of it is read.
  if (counter.available()) {
    EXPECT_EQ(counter.bytes(), 0u);
  }
  const auto entries = cap.entries();
  // An ASSERT, because the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "state_transcript");
  EXPECT_EQ(entries[0].level, spdlog::level::warn);
  EXPECT_NE(entries[0].text.find(over), std::string::npos) << entries[0].text;
  // The size logged is the file's own, one byte over the cap: 16 * 1024 * 1024 + 1 = 16777217.
  EXPECT_NE(entries[0].text.find("size=16777217"), std::string::npos) << entries[0].text;
}

TEST(TranscriptText, JsonDocumentThatNeverEndsStopsAtTheCap) {
  // A regular file that reports size 0 and yields data without end, like a document that
  // keeps growing while it is read.
  if (::access("/proc/self/pagemap", R_OK) != 0) GTEST_SKIP() << "/proc/self/pagemap is not readable";
  TempDir dir;
  platform::FakeWslFacts wsl;
  const auto path = (dir.path() / "growing.json").string();
  // The link's own name ends in .json, so it is read as a document. Its reported size of 0 passes
  // the size check, which leaves the count of bytes actually read as the only thing that can stop
  // it.
  fs::create_symlink("/proc/self/pagemap", path);
  log::Capture cap;
  ReadCounter counter;
  EXPECT_FALSE(read_transcript_text(path, wsl));
  if (counter.available()) {
    // The read may run a little past the cap, since it has to see more data to know that the
    // document is too long.
    EXPECT_LE(counter.bytes(), TRANSCRIPT_DOCUMENT_MAX_BYTES + 65536);
  }
  const auto warnings = cap.texts("state_transcript");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(path), std::string::npos) << warnings[0];
}

TEST(TranscriptText, LinuxPathsAreReadThroughTheWslShare) {
  // Each slash turns into a backslash behind the share and distribution name. A path that is empty
  // or does not start with a slash has no such form.
  EXPECT_EQ(platform::wsl_unc_path("Ubuntu", "/home/u/t.jsonl"), "\\\\wsl.localhost\\Ubuntu\\home\\u\\t.jsonl");
  EXPECT_FALSE(platform::wsl_unc_path("Ubuntu", "home/u"));
  EXPECT_FALSE(platform::wsl_unc_path("Ubuntu", ""));
  EXPECT_FALSE(platform::LinuxWslFacts().wsl_distro_name());

  TempDir dir;
  // On Linux the share path is one file name with backslashes: put it in the working folder.
  const fs::path old_cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back below before the temporary
  // folder goes away. The checks in between are EXPECTs, which do not leave the test early.
  fs::current_path(dir.path());
  write_file("\\\\wsl.localhost\\Ubuntu\\home\\u\\t.jsonl", jsonl({kClaudeReply}));
  platform::FakeWslFacts ubuntu("Ubuntu");
  EXPECT_EQ(read_transcript_message("/home/u/t.jsonl", "claude", ubuntu), msg("assistant", "a1", "first reply"));
  // Relative paths are not Linux paths of the distribution.
  EXPECT_FALSE(read_transcript_text("home/u/t.jsonl", ubuntu));
  // Two reads but one lookup: the relative path is turned away before the distribution is asked
  // for.
  EXPECT_EQ(ubuntu.lookups(), 1);
  fs::current_path(old_cwd);

  // No distribution named: the path is used as it is.
  platform::FakeWslFacts none;
  const auto local = write_file(dir.path() / "local.jsonl", jsonl({kClaudeReply}));
  EXPECT_EQ(read_transcript_message(local, "claude", none), msg("assistant", "a1", "first reply"));
  // An absolute path still asks once; with no name in the answer, the path stays unchanged.
  EXPECT_EQ(none.lookups(), 1);
}

// Reads through the full route, so a row passes only if the source picks the right first pass and,
// where needed, the right second pass.
TEST(TranscriptDispatch, SourceChoosesTheReader) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  auto file = [&](std::string name, std::string body) { return write_file(dir.path() / name, body); };
  const auto claude = file("claude.jsonl", jsonl({kClaudePrompt, kClaudeReply}));
  const auto pi = file("pi.jsonl", jsonl({R"({"type":"message","id":"p","message":{"role":"assistant","content":"pi says"}})"}));
  // Kind-text content gives the first pass nothing, so this file shows whether the second one
  // runs. The kimi, codex, gemini, copilot and codebuddy files are built the same way.
  const auto kiro = file("kiro.jsonl",
                         jsonl({R"({"kind":"AssistantMessage","data":{"message_id":"k","content":[{"kind":"text","data":"kiro says"}]}})"}));
  const auto kimi = file("kimi.jsonl", jsonl({R"({"message":{"type":"TurnBegin"}})",
                                              R"({"message":{"type":"ToolCall","payload":{"id":"t","function":{"name":"Shell","arguments":"{\"command\":\"ls\"}"}}}})"}));
  const auto codex = file("codex.jsonl",
                          jsonl({R"({"timestamp":"c","type":"response_item","payload":{"type":"reasoning","role":"assistant","content":[{"type":"text","text":"codex thinks"}]}})"}));
  const auto cursor = file("cursor.jsonl",
                           jsonl({R"({"role":"user","message":{"content":"<user_query>cursor prompt</user_query>"}})",
                                  R"({"role":"assistant","message":{"content":"cursor says"}})"}));
  const auto gemini = file("gemini.jsonl", jsonl({R"({"type":"gemini","id":"g","content":[{"type":"x","text":"g1"},{"type":"x","text":"g2"}]})"}));
  const auto copilot = file("copilot.jsonl", jsonl({R"({"type":"assistant.message","id":"cp","data":{"content":["c1","c2"]}})"}));
  const auto reasonix = file("reasonix.jsonl", jsonl({R"({"role":"assistant","reasoning_content":"rx"})"}));
  const auto codebuddy = file("codebuddy.jsonl", jsonl({R"({"role":"user","content":[]})",
                                                        R"({"type":"reasoning","id":"cb","rawContent":[{"type":"text","text":"cb thinks"}]})"}));
  const auto blank_reply = file("blank.jsonl", jsonl({R"({"type":"gemini","content":[{"type":"x","text":"  "}]})"}));

  struct Case {
    std::string path, source;
    std::optional<TranscriptMessage> want;
  };
  // Source names are matched with their case, and unknown ones fall back to the claude-like
  // reader. So "Claude" and "opencode" read the claude file, while "Codex" and "CURSOR" find
  // nothing in files of their own format. A reply from a second pass comes back as a message with
  // the role "assistant".
  const std::vector<Case> cases = {
      {pi, "pi", msg("assistant", "p", "pi says")},
      {kiro, "kiro", msg("assistant", "k", "kiro says")},
      {kimi, "kimi", msg("assistant", "t", "Shell: ls")},
      {codex, "codex", msg("assistant", "c", "codex thinks")},
      {cursor, "cursor", msg("assistant", "cursor:assistant:2", "cursor says")},
      {gemini, "gemini", msg("assistant", "g", "g1\ng2")},
      {copilot, "copilot", msg("assistant", "cp", "c1\nc2")},
      {reasonix, "reasonix", msg("assistant", "reasonix:0", "rx")},
      {codebuddy, "codebuddy", msg("assistant", "cb", "cb thinks")},
      {codebuddy, "workbuddy", msg("assistant", "cb", "cb thinks")},
      {claude, "claude", msg("assistant", "a1", "first reply")},
      {claude, "Claude", msg("assistant", "a1", "first reply")},
      {claude, "qoder", msg("assistant", "a1", "first reply")},
      {claude, "opencode", msg("assistant", "a1", "first reply")},
      // Second passes belong to their sources only.
      {kiro, "claude", std::nullopt},
      {codex, "Codex", std::nullopt},
      {gemini, "pi", std::nullopt},
      {cursor, "CURSOR", std::nullopt},
      // A second pass whose text is blank still gives none.
      {blank_reply, "gemini", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.path);
    EXPECT_EQ(read_transcript_message(c.path, c.source, wsl), c.want);
  }
}

TEST(TranscriptDispatch, UserMessagesOnlyForClaudeLikeAndCursor) {
  TempDir dir;
  platform::FakeWslFacts wsl;
  // The file does hold a prompt, so an empty result further down can come only from the source
  // name.
  const auto claude = write_file(dir.path() / "c.jsonl", jsonl({kClaudePrompt, kClaudeReply}));
  const auto cursor = write_file(dir.path() / "k.jsonl",
                                 jsonl({R"({"role":"user","message":{"content":"<user_query>cursor prompt</user_query>"}})",
                                        R"({"role":"assistant","message":{"content":"cursor says"}})"}));
  for (const char* source : {"claude", "claude-code", "qoder"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(read_transcript_user_message(claude, source, wsl), msg("user", "u1", "first prompt"));
  }
  EXPECT_EQ(read_transcript_user_message(cursor, "cursor", wsl), msg("user", "cursor:user:1", "cursor prompt"));
  const int lookups = wsl.lookups();
  // There is no fallback here: "Claude" and "opencode" get a message from the general reader but
  // none from this one.
  for (const char* source : {"Claude", "codex", "gemini", "kimi", "opencode", ""}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(read_transcript_user_message(claude, source, wsl));
  }
  // The file was never opened: its path was not even mapped.
  EXPECT_EQ(wsl.lookups(), lookups);
}
