/*
 * Checks the helpers a hook run relies on: option parsing, the home folder, text cutting, JSON
 * reading and printing, the log, and the worker that posts a request. The log tests use real files
 * in a temporary folder and pass explicit times where the printed stamp matters. The worker tests
 * replace the request with a callable first, then post to a scripted local server. Environment
 * variables are process-wide, so EnvScope puts them back before the next case starts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bin/nimbet_hook/runtime.h"
#include "fakes/scripted_http_server.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::hook;
using nimbet::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads in binary mode so that newlines are compared byte for byte. A path that cannot be opened
// gives an empty string, which then shows up as a mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Milliseconds since the epoch; negative values give times before it, which the log tests use on
// purpose.
std::chrono::system_clock::time_point at_ms(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  // A null value means unset, while an empty string is a real value. List a name once per scope:
  // with a repeat, the second saved value would be the first new one and would win on restore.
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      // The old value is copied into a string before setenv runs, because the pointer from getenv
      // may no longer be valid after the environment changes.
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v) ::setenv(k, v, 1);
      else ::unsetenv(k);
    }
  }
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  // An empty optional records that the variable did not exist, so the destructor unsets it instead
  // of leaving an empty value behind.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(Args, OptionTable) {
  struct Case {
    std::vector<std::string> argv;
    HookArgs expected;
  };
  // An option takes the next word as its value unless that word starts with "--"; a single dash is
  // fine, as in "-x". Without a value it becomes "true". Dashes inside a name are removed and the
  // next letter is raised, so "hook-event" becomes "hookEvent" and "a--b" becomes "aB". The last
  // repeat wins, and words outside an option are dropped.
  const Case cases[] = {
      {{"--source", "claude", "--event", "stop", "extra"}, {{"source", "claude"}, {"event", "stop"}}},
      {{"--verbose", "--source", "codex"}, {{"verbose", "true"}, {"source", "codex"}}},
      {{"--source", "-x"}, {{"source", "-x"}}},
      {{"--source", "a", "--source", "b"}, {{"source", "b"}}},
      {{"--hook-event", "x"}, {{"hookEvent", "x"}}},
      {{"--a--b"}, {{"aB", "true"}}},
      {{"--"}, {{"", "true"}}},
      {{"--source"}, {{"source", "true"}}},
      {{"--source", ""}, {{"source", ""}}},
      {{"--x-", "-", "stray"}, {{"x", "-"}}},
      {{"--tool-ßig"}, {{"toolSSig", "true"}}},  // upper case may be several characters
      {{"--a-éb"}, {{"aÉb", "true"}}},
      {{"-s", "x"}, {}},
  };
  // Each argv needs at least one word, because front() labels the failure.
  for (const auto& c : cases) EXPECT_EQ(parse_args(c.argv), c.expected) << c.argv.front();
}

// What counts is whether HOME is set, not whether it holds text: an empty HOME gives an empty
// result and does not fall through to USERPROFILE. The braces end each EnvScope before the next
// case.
TEST(Runtime, HomeDirFallbacks) {
  {
    EnvScope env{{"HOME", "/h"}, {"USERPROFILE", "/u"}};
    EXPECT_EQ(home_dir(), "/h");
  }
  {
    EnvScope env{{"HOME", ""}, {"USERPROFILE", "/u"}};
    EXPECT_EQ(home_dir(), "");
  }
  {
    EnvScope env{{"HOME", nullptr}, {"USERPROFILE", "/u"}};
    EXPECT_EQ(home_dir(), "/u");
  }
  {
    EnvScope env{{"HOME", nullptr}, {"USERPROFILE", nullptr}};
    EXPECT_EQ(home_dir(), "/tmp");
  }
}

// The limit counts code points, not bytes. Two characters of the Japanese text are six bytes, and
// the emoji is one character of four bytes; a byte cut at 2 would leave broken UTF-8.
TEST(Runtime, FirstCharsNeverCutsACharacter) {
  EXPECT_EQ(first_chars("日本語", 2), "日本");
  EXPECT_EQ(first_chars("日本語", 0), "");
  EXPECT_EQ(first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(first_chars("ab", 10), "ab");
}

// Covers reading and printing together: blanks around a document are accepted, other text is not,
// and errors give a line without the JSON library's own prefix.
TEST(Runtime, JsonParsingIsStrictAndLocated) {
  EXPECT_EQ(*parse_json(" {\"b\":1,\"a\":[true]} \n"), (Json{{"a", {true}}, {"b", 1}}));
  auto bad = parse_json("{\"a\":1}\n{");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos) << bad.error();
  EXPECT_FALSE(parse_json("abc{}"));
  // Deep nesting is refused instead of exhausting the stack.
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
  // One bracket more than the accepted 127. Column 128 is the opening bracket that crosses the
  // limit, so the refusal comes before any closing bracket is read.
  auto deep = parse_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_json("[\"" + std::string(300, '[') + "\"]"));  // brackets inside strings
  EXPECT_EQ(compact_json(Json{{"z", nullptr}, {"a", "é"}}), R"({"a":"é","z":null})");
  // The byte 0xff is not valid UTF-8 and cannot be printed as a JSON string, so the result falls
  // back to an empty object instead of an exception.
  EXPECT_EQ(compact_json(Json("\xff")), "{}");
}

// Milliseconds are padded to three digits, so 7 becomes ".007". Times before the epoch are clamped
// to zero as a whole, which avoids a minus sign or a negative remainder.
TEST(Log, TimeText) {
  EXPECT_EQ(log_time_text(at_ms(1'700'000'000'007)), "1700000000.007Z");
  EXPECT_EQ(log_time_text(at_ms(1'700'000'000'999)), "1700000000.999Z");
  EXPECT_EQ(log_time_text(at_ms(0)), "0.000Z");
  EXPECT_EQ(log_time_text(at_ms(-1)), "0.000Z");
  EXPECT_EQ(log_time_text(at_ms(-86'400'000)), "0.000Z");
}

TEST(Log, AppendsLinesAndCreatesFolders) {
  TempDir dir;
  const fs::path log = dir.path() / "a" / "b" / "hook.log";
  append_log_at(log.string(), "[claude] first\nsecond", at_ms(12'007));
  append_log_at(log.string(), "", at_ms(-5));
  // The stamp goes in front of the message once, not before each of its lines, and an empty
  // message still leaves the blank after the stamp.
  EXPECT_EQ(slurp(log), "12.007Z [claude] first\nsecond\n0.000Z \n");
  // It holds prompts: the log and the folders made for it are the user's alone; a folder that
  // was there keeps its mode.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
  EXPECT_EQ(mode(log), fs::perms(0600));
  EXPECT_EQ(mode(dir.path() / "a"), fs::perms(0700));
  EXPECT_EQ(mode(dir.path() / "a" / "b"), fs::perms(0700));
  // Widening the mode by hand turns "a" into a folder that was already there, so the next append
  // must leave 0755 alone while still creating c.log as 0600.
  fs::permissions(dir.path() / "a", fs::perms(0755));
  append_log_at((dir.path() / "a" / "c.log").string(), "x", at_ms(0));
  EXPECT_EQ(mode(dir.path() / "a"), fs::perms(0755));
  EXPECT_EQ(mode(dir.path() / "a" / "c.log"), fs::perms(0600));
}

// A folder cannot be opened for appending. The call must return quietly and must not rename the
// folder to ".old" as if it were a log.
TEST(Log, UnopenablePathIsSilent) {
  TempDir dir;
  append_log(dir.str(), "x");  // a folder
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists(dir.str() + ".old"));
}

// Each thread writes lines made of one letter of its own, so a mixed write shows up as a wrong
// length or a foreign letter. The total is about 3.6 million bytes, below the rotation limit, so
// the final count of 1200 can be taken from one file.
TEST(Log, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  const std::string log = (dir.path() / "hook.log").string();
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads start. The references stay
    // valid since the threads are joined before log goes out of scope.
    threads.emplace_back([&, t] {
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) append_log(log, body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(log));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The stamp contains no blank, so the first one separates it from the body.
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    const std::string body = line.substr(blank + 1);
    ASSERT_EQ(body.size(), 3000u);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Log, RotatesOnceLargerThanTheLimit) {
  TempDir dir;
  const fs::path log = dir.path() / "hook.log";
  const fs::path old = dir.path() / "hook.log.old";

  // At the limit: appended in place.
  { std::ofstream(log).put('x'); }
  // Growing the one-byte file sets an exact size without writing megabytes. The size is compared
  // before the new line is added, so a log exactly at the limit stays and ends up slightly above
  // it.
  fs::resize_file(log, kLogRotateAbove);
  append_log_at(log.string(), "in place", at_ms(1000));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(fs::file_size(log), kLogRotateAbove + std::string("1.000Z in place\n").size());

  // Past it (10,485,760 bytes and more): moved to ".old", replacing an older one.
  { std::ofstream(old) << "older"; }
  fs::resize_file(log, kLogRotateAbove + 1);
  append_log_at(log.string(), "fresh", at_ms(2000));
  // The moved log has the size it was given just before the append, which shows both that "older"
  // was replaced and that the new line went to the fresh log.
  EXPECT_EQ(fs::file_size(old), kLogRotateAbove + 1);
  EXPECT_EQ(slurp(log), "2.000Z fresh\n");
}

// Success, failure and a delayed result must come back as the callable made them. The 30 ms sleep
// makes sure that the caller waits for a worker that is not yet done.
TEST(Worker, ReturnsTheWorkersResultUnchanged) {
  auto ok = post_in_worker_with([] { return Result<Json>(Json{{"a", 1}}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Json{{"a", 1}}));
  auto err = post_in_worker_with([]() -> Result<Json> { return fail("HTTP 500: boom"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "HTTP 500: boom");
  auto slow = post_in_worker_with([]() -> Result<Json> {
    std::this_thread::sleep_for(30ms);
    return Json("late");
  });
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, Json("late"));
}

// An exception in the worker must not end the process or leave the caller waiting. It becomes a
// fixed message, and the exception's own text "gone" is not passed on.
TEST(Worker, EndingWithoutAResult) {
  auto r = post_in_worker_with([]() -> Result<Json> { throw std::runtime_error("gone"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "permission request worker ended");
}

TEST(Worker, PostsOverHttp) {
  nimbet::test::ScriptedHttpServer server(
      [](const nimbet::test::HttpRequest&) { return nimbet::test::http_reply(200, R"({"x":true})"); });
  auto r = post_in_worker(server.base_url() + "/permission", Json{{"k", "v"}}, 2s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"x", true}}));
  EXPECT_EQ(server.requests().at(0).body, R"({"k":"v"})");
  // A port with no listener makes the connection fail at once, so the error is the system's
  // refusal and not the 2 s timeout.
  auto down = post_in_worker("http://127.0.0.1:" + std::to_string(nimbet::test::closed_port()), Json::object(), 2s);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "Connection refused");
}
