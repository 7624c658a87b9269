/*
 * Checks how the path of a session transcript is found for each source. A path in the payload is
 * taken first; otherwise the session id or working folder leads to a place under the home folder,
 * with different rules for each source. Most tests build a small folder tree in a temporary home
 * and call resolve_transcript_in with it. One goes through resolve_transcript with the environment
 * cleared, and the last makes sure that unusual ids find nothing and create nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bin/nimbet_hook/util.h"
#include "fakes/temp_dir.h"

using namespace nimbet::hook;
using nimbet::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Json j(const std::string& text) { return Json::parse(text); }

// Creates the missing parent folders as well, so a test can name a deep path directly.
void touch(const fs::path& p, std::optional<fs::file_time_type> mtime = std::nullopt) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}\n";
  // The time is set after the temporary stream has been closed at the end of the previous
  // statement; a later write would move it again.
  if (mtime) fs::last_write_time(p, *mtime);
}

// Every path under `root`, for checking that nothing was created.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string());
  // Directory iteration has no defined order, so the lists are sorted before two of them are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A string in the payload is returned as it stands, with no check that the file exists. An empty
// string counts as given and even beats a session id, while null counts as absent and lets
// transcriptPath take over.
TEST(Transcript, PayloadPathWins) {
  TempDir home;
  EXPECT_EQ(resolve_transcript_in(home.str(), "claude", j(R"({"transcript_path":"x"})")), "x");
  EXPECT_EQ(resolve_transcript_in(home.str(), "kiro", j(R"({"transcript_path":"","session_id":"a"})")), "");
  EXPECT_EQ(resolve_transcript_in(home.str(), "codex", j(R"({"transcript_path":null,"transcriptPath":"y"})")), "y");
  for (const char* source : {"claude", "codex", "gemini", "unknown"})
    EXPECT_EQ(resolve_transcript_in(home.str(), source, j(R"({"session_id":"abc"})")), std::nullopt) << source;
}

// The path is built from the id without looking at the disk: the temporary home is empty, yet a
// path is returned. A numeric id is used in its decimal form, 12 giving 12.jsonl.
TEST(Transcript, Kiro) {
  TempDir home;
  EXPECT_EQ(resolve_transcript_in(home.str(), "kiro", j(R"({"session_id":"abc"})")),
            home.str() + "/.kiro/sessions/cli/abc.jsonl");
  EXPECT_EQ(resolve_transcript_in(home.str(), "kiro", j(R"({"session_id":12})")),
            home.str() + "/.kiro/sessions/cli/12.jsonl");
  EXPECT_EQ(resolve_transcript_in(home.str(), "kiro", j("{}")), std::nullopt);
}

// Two project folders hold the same session id, and the first one listed wins. The listing order
// is up to the file system, so the expected path is found by walking the same folder instead of
// being written down.
TEST(Transcript, KimiTakesTheFirstListedEntry) {
  TempDir home;
  const fs::path sessions = home.path() / ".kimi/sessions";
  touch(sessions / "p1" / "sid" / "wire.jsonl");
  touch(sessions / "p2" / "sid" / "wire.jsonl");
  touch(sessions / "p3" / "other" / "wire.jsonl");
  std::string first;
  for (auto& e : fs::directory_iterator(sessions)) {
    if (fs::exists(e.path() / "sid" / "wire.jsonl")) {
      first = (e.path() / "sid" / "wire.jsonl").string();
      break;
    }
  }
  EXPECT_EQ(resolve_transcript_in(home.str(), "kimi", j(R"({"session_id":"sid"})")), first);
  EXPECT_EQ(resolve_transcript_in(home.str(), "kimi", j(R"({"session_id":"none"})")), std::nullopt);
  // A sessions folder that does not exist gives no path and no exception.
  EXPECT_EQ(resolve_transcript_in((home.path() / "nowhere").string(), "kimi", j(R"({"session_id":"sid"})")),
            std::nullopt);
}

TEST(Transcript, KimiWithoutHomeLooksUnderTmp) {
  // A unique session id under /tmp/.kimi/sessions; only what this test made is removed.
  TempDir unique;
  const std::string id = unique.path().filename().string();
  const fs::path kimi = "/tmp/.kimi";
  const fs::path entry = kimi / "sessions" / ("entry-" + id);
  touch(entry / id / "wire.jsonl");
  const char* home = std::getenv("HOME");
  // Copied before the variable is removed, because the pointer from getenv refers to the
  // environment itself.
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  auto found = resolve_transcript("kimi", j(R"({"session_id":")" + id + "\"}"));
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  std::error_code ec;
  // The error_code forms do not throw, so a failed removal cannot hide the result. The check comes
  // after the clean-up and uses the path found earlier.
  fs::remove_all(entry, ec);
  fs::remove(kimi / "sessions", ec);  // only when empty
  fs::remove(kimi, ec);
  EXPECT_EQ(found, (entry / id / "wire.jsonl").string());
}

// The id inside sessionContext takes precedence over the outer one, and the file must exist.
TEST(Transcript, Cline) {
  TempDir home;
  const fs::path sessions = home.path() / ".cline/data/sessions";
  const Json both = j(R"({"sessionContext":{"rootSessionId":"r1"},"rootSessionId":"r2"})");
  touch(sessions / "r2" / "r2.messages.json");
  // Only r2 has a file at this point, but r1 is the chosen id. The result is empty because a
  // missing file does not lead to trying the other id.
  EXPECT_EQ(resolve_transcript_in(home.str(), "cline", both), std::nullopt);
  touch(sessions / "r1" / "r1.messages.json");
  EXPECT_EQ(resolve_transcript_in(home.str(), "cline", both), (sessions / "r1" / "r1.messages.json").string());
  EXPECT_EQ(resolve_transcript_in(home.str(), "cline", j(R"({"sessionContext":{"rootSessionId":null},"rootSessionId":"r2"})")),
            (sessions / "r2" / "r2.messages.json").string());
}

TEST(Transcript, ReasonixCodeFileThenNewestSessionFile) {
  TempDir home;
  const fs::path sessions = home.path() / ".reasonix/sessions";
  const auto now = fs::file_time_type::clock::now();
  touch(sessions / "a.jsonl", now - 30s);
  touch(sessions / "b.jsonl", now - 20s);
  // Newer than b.jsonl, so it would be chosen if names ending in .events.jsonl were not left out.
  // notes.txt is newer still and fails on its extension.
  touch(sessions / "b.events.jsonl", now - 10s);
  touch(sessions / "notes.txt", now);
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":"/work/shop"})")),
            (sessions / "b.jsonl").string());
  // An hour old, which makes it the oldest session file here: it can win only by its name.
  touch(sessions / "code-shop.jsonl", now - 1h);
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":"/work/shop"})")),
            (sessions / "code-shop.jsonl").string());
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":"/work/shop/"})")),
            (sessions / "code-shop.jsonl").string());
  // The last part is "..", which names no project, so the search falls back to the newest session
  // file.
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":"/work/shop/.."})")),
            (sessions / "b.jsonl").string());
}

// First the sessions folder is missing, then it holds just names that do not qualify. Both must
// end without a path.
TEST(Transcript, ReasonixWithoutSessionFiles) {
  TempDir home;
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":"/w/p"})")), std::nullopt);
  const fs::path sessions = home.path() / ".reasonix/sessions";
  touch(sessions / "x.events.jsonl");
  touch(sessions / "notes.txt");
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":"/w/p"})")), std::nullopt);
}

// A cwd that is not a string is replaced by the folder the process runs in. newer.jsonl is written
// last, so finding the other file shows that the name was used and not the time.
TEST(Transcript, ReasonixCwdNotAStringUsesTheProcessFolder) {
  TempDir home;
  const fs::path sessions = home.path() / ".reasonix/sessions";
  touch(sessions / ("code-" + fs::current_path().filename().string() + ".jsonl"));
  touch(sessions / "newer.jsonl");
  EXPECT_EQ(resolve_transcript_in(home.str(), "reasonix", j(R"({"cwd":5})")),
            (sessions / ("code-" + fs::current_path().filename().string() + ".jsonl")).string());
}

TEST(Transcript, SessionIdsMustBePlainFileNames) {
  TempDir outer;
  const fs::path home = outer.path() / "home";
  fs::create_directories(home);
  // Files an escaping id could reach, inside and outside the home folder.
  touch(outer.path() / "secret.jsonl");
  // These files sit where a joined path would land if the id were used as it is. For "kimi", ".."
  // would turn sessions/p/../wire.jsonl into sessions/wire.jsonl, which exists, so an empty result
  // has to come from the check of the id.
  touch(home / ".kimi/sessions/p/x");
  touch(home / ".kimi/sessions/wire.jsonl");
  touch(outer.path() / "wire.jsonl");
  touch(home / ".cline/data/sessions/r/r.messages.json");
  // For "cline" the id appears twice in the path: ".." leads one folder up and also begins the
  // file name, which gives these three dots.
  touch(home / ".cline/data/...messages.json");
  const auto before = tree(outer.path());
  // The last id has a zero byte in the middle, so its length of 3 is given explicitly; otherwise
  // the string would end after "a".
  for (const std::string& id : std::vector<std::string>{"..", "a/b", "/etc/x", ".", "", "..\\x", std::string("a\0b", 3)}) {
    // Both keys carry the same id, so one payload serves the three sources, which read different
    // keys.
    Json payload = {{"session_id", id}, {"rootSessionId", id}};
    for (const char* source : {"kiro", "kimi", "cline"})
      EXPECT_EQ(resolve_transcript_in(home.string(), source, payload), std::nullopt) << source << " " << id;
  }
  // Looking up a session must leave the disk as it was, including folders that do not exist.
  EXPECT_EQ(tree(outer.path()), before);
  EXPECT_TRUE(is_plain_component("abc-1.2"));
  // Three dots are an ordinary name; just "." and ".." have a special meaning in a path.
  EXPECT_TRUE(is_plain_component("..."));
}
