/*
 * Checks the saved session list from three sides: its exact JSON text, what the reader accepts or
 * refuses, and how a bridge's bindings reach disk. Entries made by the helpers go through
 * persisted_sessions_text and back through parse_persisted_sessions, so writer and reader are held
 * to one format. The later tests fill a bridge through with_bindings or bind_hook_session, drive
 * the coroutines with run_awaitable and then read the file at persist_path. A fake process runner
 * stands in for tmux and a manual clock for time, so the results depend on the bindings and the
 * temporary folder alone.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/fake_session_probe.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_process_runner.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_persist.h"

using namespace nimbet::tmux;
using nimbet::platform::FakeProcessRunner;
using nimbet::test::run_awaitable;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets all nine launcher fields, so a field lost by the writer or the reader shows up in the
// comparisons below. The negative window handle also proves that this number is kept signed,
// unlike the pids.
LauncherTerminalMeta full_meta() {
  LauncherTerminalMeta m;
  m.launcher_pid = 4242;
  m.launcher_parent_pid = 4000;
  m.launcher_tty = "/dev/pts/3";
  m.launcher_term_program = "kitty";
  m.launcher_bundle_id = "net.kovidgoyal.kitty";
  m.launcher_terminal_app = "kitty";
  m.launcher_terminal_pid = 777;
  m.launcher_pid_chain = std::vector<uint32_t>{4242, 4000, 777};
  m.launcher_terminal_hwnd = -12;
  return m;
}

// Filled by position, so the order must stay that of the struct's fields: tmux name, session id,
// tool, cwd, launcher, spawn time. The fixed tool, folder and time are repeated in the bindings
// built further down, which lets their file be compared with the text of an entry.
PersistedSession entry(std::string name, std::string id, std::optional<LauncherTerminalMeta> launcher = std::nullopt) {
  return {std::move(name), std::move(id), "claude", "/tmp/p", std::move(launcher), 1765900000};
}

}  // namespace

TEST(PersistedFile, GoldenTexts) {
  EXPECT_EQ(persisted_sessions_text({}), "[]");
  // The layout is compared byte for byte: two-space indent, keys in a fixed order, no newline
  // after the last bracket, and an absent launcher written as null instead of being left out.
  EXPECT_EQ(persisted_sessions_text({entry("nt-0000abcd", "S1")}),
            "[\n"
            "  {\n"
            "    \"tmux_name\": \"nt-0000abcd\",\n"
            "    \"ai_session_id\": \"S1\",\n"
            "    \"tool\": \"claude\",\n"
            "    \"cwd\": \"/tmp/p\",\n"
            "    \"launcher\": null,\n"
            "    \"spawned_at\": 1765900000\n"
            "  }\n"
            "]");
  // With a single field set, the other eight must still appear as null. The launcher object thus
  // has the same keys whatever is known about the terminal.
  LauncherTerminalMeta partial;
  partial.launcher_tty = "/dev/pts/1";
  EXPECT_EQ(persisted_sessions_text({entry("nt-0000abcd", "S1", full_meta()), entry("nt-0000abce", "S2", partial)}),
            R"([
  {
    "tmux_name": "nt-0000abcd",
    "ai_session_id": "S1",
    "tool": "claude",
    "cwd": "/tmp/p",
    "launcher": {
      "launcher_pid": 4242,
      "launcher_parent_pid": 4000,
      "launcher_tty": "/dev/pts/3",
      "launcher_term_program": "kitty",
      "launcher_bundle_id": "net.kovidgoyal.kitty",
      "launcher_terminal_app": "kitty",
      "launcher_terminal_pid": 777,
      "launcher_pid_chain": [
        4242,
        4000,
        777
      ],
      "launcher_terminal_hwnd": -12
    },
    "spawned_at": 1765900000
  },
  {
    "tmux_name": "nt-0000abce",
    "ai_session_id": "S2",
    "tool": "claude",
    "cwd": "/tmp/p",
    "launcher": {
      "launcher_pid": null,
      "launcher_parent_pid": null,
      "launcher_tty": "/dev/pts/1",
      "launcher_term_program": null,
      "launcher_bundle_id": null,
      "launcher_terminal_app": null,
      "launcher_terminal_pid": null,
      "launcher_pid_chain": null,
      "launcher_terminal_hwnd": null
    },
    "spawned_at": 1765900000
  }
])");
}

TEST(PersistedFile, ReadsBackWhatItWrites) {
  // The three entries cover the three launcher states: filled in, absent, and present with no
  // field set. The last is written as an object full of nulls and must come back as such an
  // object, not as an absent launcher.
  std::vector<PersistedSession> sessions = {entry("nt-0000abcd", "S1", full_meta()), entry("nt-0000abce", "S2"),
                                            entry("nt-0000abcf", "S3", LauncherTerminalMeta{})};
  sessions[1].cwd = "";
  // The largest 64-bit value, 18446744073709551615, has to survive unrounded. A reader that went
  // through a double would lose its last digits; one more than this is refused in the next test.
  sessions[1].spawned_at = UINT64_MAX;
  EXPECT_EQ(parse_persisted_sessions(persisted_sessions_text(sessions)), sessions);
  EXPECT_EQ(parse_persisted_sessions("[]"), std::vector<PersistedSession>{});
}

TEST(PersistedFile, StrictReading) {
  // Holds the required keys except spawned_at, without braces. Each row appends its own rest,
  // which therefore begins with a comma, and the helper closes the object and the array around it.
  const std::string base = R"("tmux_name":"nt-0000abcd","ai_session_id":"S1","tool":"claude","cwd":"/p")";
  auto one = [&](const std::string& rest) { return "[{" + base + rest + "}]"; };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    std::string error_part;  // refused: part of the reader's text
  };
  // Missing or null launcher data and unknown keys are accepted, while a repeated known key, a
  // wrong type or an out-of-range number refuses the whole text. The limits are probed one past
  // the end: 4294967296 is 2^32 for a pid, 9223372036854775808 is 2^63 for the signed window
  // handle. A time of 1.0 is refused although its value is whole, and one bad entry discards the
  // good one before it.
  const std::vector<Case> cases = {
      {"launcher missing", one(R"(,"spawned_at":1)"), true, ""},
      {"launcher null", one(R"(,"launcher":null,"spawned_at":1)"), true, ""},
      {"unknown keys skipped", one(R"(,"extra":{"a":[1]},"launcher":{"x":1,"launcher_pid":5},"spawned_at":1)"), true,
       ""},
      {"launcher fields null", one(R"(,"launcher":{"launcher_pid":null,"launcher_pid_chain":null},"spawned_at":1)"),
       true, ""},
      {"white space after", one(R"(,"spawned_at":1)") + " \n\t", true, ""},
      {"spawned_at missing", one(""), false, "missing field `spawned_at`"},
      {"spawned_at negative", one(R"(,"spawned_at":-1)"), false, "at line 1"},
      {"spawned_at too large", one(R"(,"spawned_at":18446744073709551616)"), false, "at line 1"},
      {"spawned_at a string", one(R"(,"spawned_at":"1")"), false, "invalid type"},
      {"spawned_at a float", one(R"(,"spawned_at":1.0)"), false, "at line 1"},
      {"key twice", one(R"(,"spawned_at":1,"tool":"x")"), false, "duplicate field `tool`"},
      {"launcher key twice", one(R"(,"launcher":{"launcher_tty":"a","launcher_tty":"b"},"spawned_at":1)"), false,
       "duplicate field `launcher_tty`"},
      {"pid too large", one(R"(,"launcher":{"launcher_pid":4294967296},"spawned_at":1)"), false, "at line 1"},
      {"pid negative", one(R"(,"launcher":{"launcher_terminal_pid":-1},"spawned_at":1)"), false, "at line 1"},
      {"chain element too large", one(R"(,"launcher":{"launcher_pid_chain":[1,4294967296]},"spawned_at":1)"), false,
       "at line 1"},
      {"chain element null", one(R"(,"launcher":{"launcher_pid_chain":[1,null]},"spawned_at":1)"), false,
       "at line 1"},
      {"hwnd too large", one(R"(,"launcher":{"launcher_terminal_hwnd":9223372036854775808},"spawned_at":1)"), false,
       "at line 1"},
      {"launcher a string", one(R"(,"launcher":"kitty","spawned_at":1)"), false, "invalid type"},
      {"cwd null", R"([{"tmux_name":"n","ai_session_id":"S","tool":"t","cwd":null,"spawned_at":1}])", false,
       "at line 1"},
      {"not an array", "{}", false, "invalid type"},
      {"second value", one(R"(,"spawned_at":1)") + " []", false, "trailing characters"},
      {"one bad entry refuses all", "[{" + base + R"(,"spawned_at":1},{}])", false, "missing field"},
      {"empty file", "", false, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_persisted_sessions(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error());
    // The error text is read only when there is one. A row that was accepted by mistake has
    // already failed on the line above.
    if (!c.accepted && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The table only shows that unknown keys are accepted; this checks that the known keys around
  // them keep their values.
  auto with_unknown = parse_persisted_sessions(one(R"(,"extra":1,"launcher":{"x":1,"launcher_pid":5},"spawned_at":9)"));
  ASSERT_TRUE(with_unknown);
  ASSERT_EQ(with_unknown->size(), 1u);
  LauncherTerminalMeta pid_only;
  pid_only.launcher_pid = 5;
  // Comparing the whole struct shows that pid 5 was read and that the skipped key x left no trace
  // in another field.
  EXPECT_EQ((*with_unknown)[0].launcher, pid_only);
  EXPECT_EQ((*with_unknown)[0].spawned_at, 9u);
  // An explicit null means no launcher at all, unlike an object whose fields are null.
  EXPECT_FALSE((*parse_persisted_sessions(one(R"(,"launcher":null,"spawned_at":1)")))[0].launcher);
}

// The file has no key for controllability, so a binding made from an entry starts as controllable,
// with no time of loss and no superseded session. Launcher and spawn time are carried over from
// the entry.
TEST(PersistedFile, BindingReadBackStartsControllable) {
  TmuxBinding a = binding_from_persisted(entry("nt-0000abcd", "S1", full_meta()));
  TmuxBinding b = binding_from_persisted(entry("nt-0000abcd", "S1", full_meta()));
  EXPECT_TRUE(a.controllable);
  EXPECT_FALSE(a.uncontrollable_since);
  EXPECT_FALSE(a.superseded_session_id);
  EXPECT_EQ(a.launcher, full_meta());
  EXPECT_EQ(a.spawned_at, 1765900000u);
  ASSERT_TRUE(a.send_lock);
  // Two bindings made from equal entries must not share a send lock, or sending through one would
  // hold up the other. The check before it matters, since two missing locks would compare equal.
  EXPECT_NE(a.send_lock, b.send_lock);
}

TEST(PersistBindings, WritesOnlyControllableBindingsToTheSessionsFolder) {
  TempDir dir;
  nimbet::ManualClock clock;
  auto bridge = new_tmux_bridge(dir.path(), std::make_shared<FakeProcessRunner>(), clock);
  EXPECT_EQ(bridge->persist_path(), dir.path() / "tmux_sessions.json");
  bridge->with_bindings([](BindingMap& m) {
    m.emplace("S1", new_tmux_binding("nt-0000abcd", "S1", "claude", "/tmp/p", std::nullopt, 1765900000));
    TmuxBinding gone = new_tmux_binding("nt-0000abce", "S2", "codex", "", full_meta(), 5);
    // Only this flag separates S2 from S1 as far as the file is concerned: the binding stays in
    // the map, yet the text expected below has S1 alone.
    gone.controllable = false;
    gone.uncontrollable_since = 7;
    m.emplace("S2", gone);
  });
  run_awaitable(persist_bindings(*bridge));
  EXPECT_EQ(nimbet::files::read_file(bridge->persist_path()),
            persisted_sessions_text({entry("nt-0000abcd", "S1")}));
}

TEST(PersistBindings, FailedWriteKeepsThePreviousFileAndIsLogged) {
  TempDir dir;
  nimbet::ManualClock clock;
  bool fail_next = false;
  // The hook runs before the new file is renamed into place, and an error returned from it makes
  // the write fail at that point. It holds fail_next by reference, so the first write passes and a
  // later one can be made to fail on the same bridge.
  TmuxBridge::Options options{.before_rename = [&]() -> nimbet::Status {
    if (fail_next) return nimbet::fail("disk full");
    return {};
  }};
  auto bridge = new_tmux_bridge(dir.path(), std::make_shared<FakeProcessRunner>(), clock, options);
  bridge->with_bindings([](BindingMap& m) {
    m.emplace("S1", new_tmux_binding("nt-0000abcd", "S1", "claude", "/tmp/p", std::nullopt, 1765900000));
  });
  run_awaitable(persist_bindings(*bridge));
  const auto before = nimbet::files::read_file(bridge->persist_path());
  // Without a first file the later comparison would hold trivially, with nothing there before and
  // nothing after.
  ASSERT_TRUE(before);

  // Starts after the successful write, so the single line expected below can only come from the
  // failing one.
  nimbet::log::Capture capture;
  fail_next = true;
  // Emptying the map makes the two outcomes distinguishable: a write that went through would leave
  // an empty array instead of S1.
  bridge->with_bindings([](BindingMap& m) { m.clear(); });
  run_awaitable(persist_bindings(*bridge));
  EXPECT_EQ(nimbet::files::read_file(bridge->persist_path()), before);
  // A failed write does not roll back memory; the map stays as changed while the file keeps the
  // older state.
  EXPECT_TRUE(bridge->bindings().empty());
  auto lines = capture.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "app_lib::tmux_persist");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "[NT_TRACE][tmux:persist_failed] err=disk full");
  // No temporary file is left behind.
  int files = 0;
  // The one entry is tmux_sessions.json from the first write; a leftover would raise the count to
  // 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

// The bridge points at a subfolder that does not exist. Persisting then logs one failure at the
// create step and returns, without making the folder.
TEST(PersistBindings, MissingFolderIsNotCreated) {
  TempDir dir;
  nimbet::ManualClock clock;
  auto bridge = new_tmux_bridge(dir.path() / "sessions", std::make_shared<FakeProcessRunner>(), clock);
  nimbet::log::Capture capture;
  run_awaitable(persist_bindings(*bridge));
  EXPECT_FALSE(fs::exists(dir.path() / "sessions"));
  auto texts = capture.texts("app_lib::tmux_persist");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("[NT_TRACE][tmux:persist_failed] err=create ")) << texts[0];
}

TEST(PersistBindings, ConcurrentChangesLeaveTheNewestSnapshot) {
  // Hook requests on several threads bind at once; whatever order their writes take, the
  // file ends up holding the bindings as they finally are.
  TempDir dir;
  nimbet::ManualClock clock(1'765'900'000'000);
  auto runner = std::make_shared<FakeProcessRunner>();
  auto bridge = new_tmux_bridge(dir.path(), runner, clock);
  nimbet::state::StateEngine engine{clock, std::make_unique<nimbet::test::FakeSessionProbe>()};
  constexpr int kThreads = 4, kEach = 25;
  // All 100 registrations are in place before a thread starts, named nt-00000000 to nt-00000063 in
  // hexadecimal, so each bind finds its own.
  bridge->with_pending([](PendingMap& m) {
    for (int i = 0; i < kThreads * kEach; ++i) {
      m.emplace(fmt::format("nt-{:08x}", i), new_pending_registration("claude", "/p", std::nullopt, i));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // Gives the threads separate ranges: thread 0 binds 0 to 24, thread 3 binds 75 to 99. No
        // two threads compete for one session; what they share is the map and the file.
        const int i = t * kEach + k;
        run_awaitable(bind_hook_session(*bridge, engine, "claude", "S" + std::to_string(i), fmt::format("nt-{:08x}", i),
                                   std::nullopt));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(bridge->bindings().size(), static_cast<std::size_t>(kThreads * kEach));
  auto stored = parse_persisted_sessions(nimbet::files::read_file(bridge->persist_path()).value_or(""));
  ASSERT_TRUE(stored);
  // Nothing here persists explicitly, so the file comes from the binds themselves. If an older
  // snapshot were written last, it would hold fewer than 100 entries.
  EXPECT_EQ(stored->size(), static_cast<std::size_t>(kThreads * kEach));
}
