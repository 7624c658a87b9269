/*
 * Drives ToolConfigStore against real files in temporary folders and compares three things: the
 * file, the in-memory snapshot and the queue callback. A store starts from the file, or from the
 * defaults when the text is missing, blank or broken, and a save then changes the disk before the
 * queue. When a save fails, the tests expect all three to stay as they were. load_tool_configs
 * reads the file independently of the store, so it shows what really reached the disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "tools/tool_config.h"

using namespace nimbet;
using namespace nimbet::tools;
namespace fs = std::filesystem;

namespace {

// Stands in for the approval queue's per-tool action table.
struct RecordingQueue {
  std::vector<std::pair<std::string, TimeoutAction>> calls;
  // The returned function holds a pointer to this object, so the queue must outlive it and stay at
  // the same address.
  SetToolTimeoutAction fn() {
    return [this](std::string id, TimeoutAction a) { calls.emplace_back(std::move(id), a); };
  }
};

// Differs from the codex default (10, deny, #10a37f, CX) in all four values, so finding it again
// proves that a save took effect.
const ToolAdvancedConfig kCodex60{60, TimeoutAction::PassToClient, {"#abcdef", "XC"}};

AllToolConfigs defaults() { return AllToolConfigs{default_tool_display()}; }

std::vector<log::Entry> lines_of(const log::Capture& cap, std::string_view target) {
  std::vector<log::Entry> out;
  for (auto& e : cap.entries())
    if (e.target == target) out.push_back(e);
  return out;
}

// A single warning must hold all the parts; parts spread over two lines do not count. An empty
// list matches the first warning.
bool any_warning_with(const std::vector<log::Entry>& lines, std::initializer_list<std::string_view> parts) {
  for (const auto& e : lines) {
    if (e.level != spdlog::level::warn) continue;
    bool all = true;
    for (auto p : parts) all = all && e.text.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace

// A broken file: the run uses the defaults, the start-up load says why and where, and the
// bytes survive in tool_configs.json.bad before the first save overwrites the file.
TEST(ToolConfigStore, BrokenFileIsReportedAndKeptBeforeItIsOverwritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  \"tools\": {\n    \"claude\": {\"timeout_seconds\": -1, \"timeout_action\": \"deny\", "
       "\"display\": {\"color\": \"#d97757\", \"abbreviation\": \"CC\"}}\n  }\n}",
       "line 3 column"},
      {"{\"tools\":{\"claude\":[10,\"deny\",[\"\xff\",\"CC\"]]}}", "invalid UTF-8 at line 1 column 33"},
  };
  for (const auto& [broken, where] : cases) {
    test::TempDir dir;
    const fs::path file = dir.path() / "tool_configs.json";
    ASSERT_TRUE(files::write_atomic(file, broken));
    // With a copy already in place, the load has to replace it, not merely create one.
    ASSERT_TRUE(files::write_atomic(broken_copy_path(file), "an older copy"));

    log::Capture cap;
    auto store = ToolConfigStore::load_at_start(file);
    EXPECT_TRUE(any_warning_with(lines_of(cap, "tool_config"), {file.string(), where}))
        << (cap.texts().empty() ? "" : cap.texts().front());
    EXPECT_EQ(*files::read_file(broken_copy_path(file)), broken);
    EXPECT_EQ(*files::read_file(file), broken);  // untouched until a save
    EXPECT_EQ(store->snapshot(), defaults());

    RecordingQueue queue;
    ASSERT_TRUE(store->save("codex", kCodex60, queue.fn()));
    auto want = defaults();
    want.tools["codex"] = kCodex60;
    EXPECT_EQ(load_tool_configs(file), want);
    EXPECT_EQ(*files::read_file(broken_copy_path(file)), broken);
  }
}

TEST(ToolConfigStore, MissingOrBlankFileIsQuietAndQuietLoadsNeverCopy) {
  test::TempDir dir;
  const fs::path file = dir.path() / "tool_configs.json";
  log::Capture cap;
  EXPECT_EQ(ToolConfigStore::load_at_start(file)->snapshot(), defaults());
  ASSERT_TRUE(files::write_atomic(file, " \n"));
  EXPECT_EQ(ToolConfigStore::load_at_start(file)->snapshot(), defaults());
  // Covers both loads above: neither a missing file nor one of only whitespace counts as broken.
  EXPECT_TRUE(lines_of(cap, "tool_config").empty());
  EXPECT_FALSE(fs::exists(broken_copy_path(file)));

  // The approval commands' badge reads load the file each time: no warning, no copy.
  ASSERT_TRUE(files::write_atomic(file, R"({"tools":{"claude":[1,"Deny",["x","y"]]}})"));
  // The capital D makes this file broken, yet load_tool_configs just returns the defaults;
  // reporting and copying belong to load_at_start.
  EXPECT_EQ(load_tool_configs(file), defaults());
  EXPECT_TRUE(lines_of(cap, "tool_config").empty());
  EXPECT_FALSE(fs::exists(broken_copy_path(file)));
}

TEST(ToolConfigStore, FailedBrokenCopyIsRetriedByTheFirstSave) {
  test::TempDir dir;
  const fs::path file = dir.path() / "tool_configs.json";
  const std::string broken = R"({"tools":{"claude":[1,"passthrough",["x","y"]]}})";
  ASSERT_TRUE(files::write_atomic(file, broken));
  // A folder where the copy goes makes the copy fail, also for root.
  fs::create_directories(broken_copy_path(file) / "inside");

  log::Capture cap;
  auto store = ToolConfigStore::load_at_start(file);
  EXPECT_TRUE(any_warning_with(lines_of(cap, "tool_config"), {broken_copy_path(file).string()}));

  RecordingQueue queue;
  // The start-up copy failed, so the save has to make it first. It must stop when that fails
  // again, since writing the file would destroy the broken text for good.
  auto st = store->save("codex", kCodex60, queue.fn());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find(broken_copy_path(file).string()), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("Is a directory"), std::string::npos) << st.error();
  EXPECT_EQ(*files::read_file(file), broken);
  EXPECT_TRUE(queue.calls.empty());
  EXPECT_EQ(store->snapshot(), defaults());

  fs::remove_all(broken_copy_path(file));
  ASSERT_TRUE(store->save("codex", kCodex60, queue.fn()));
  EXPECT_EQ(*files::read_file(broken_copy_path(file)), broken);
  EXPECT_EQ(load_tool_configs(file).tools.at("codex"), kCodex60);
}

TEST(ToolConfigStore, SaveWritesBeforeItTouchesTheQueue) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data" / "tool_configs.json";
  auto store = ToolConfigStore::load_at_start(file);
  std::vector<std::string> seen_on_disk;
  // Reads the file while save is still running. An entry not yet on disk is recorded as an empty
  // string, which fails the comparison below.
  ASSERT_TRUE(store->save("Claude", kCodex60, [&](std::string id, TimeoutAction a) {
    EXPECT_EQ(a, TimeoutAction::PassToClient);
    seen_on_disk.push_back(load_tool_configs(file).tools.count(id) ? id : "");
  }));
  EXPECT_EQ(seen_on_disk, std::vector<std::string>{"Claude"});
  // The entry was saved under "Claude" as given, while lookups reduce the name to "claude" and so
  // still find the default's CC and 10 seconds.
  EXPECT_EQ(store->abbreviation("Claude Code"), "CC");
  EXPECT_EQ(store->config_for("claude-code")->timeout_seconds, 10u);
  EXPECT_EQ(store->abbreviation("qwen"), "");

  RecordingQueue start_copy;
  store->copy_timeout_actions(start_copy.fn());
  // The 17 defaults plus the "Claude" entry.
  EXPECT_EQ(start_copy.calls.size(), 18u);
  EXPECT_EQ(std::count(start_copy.calls.begin(), start_copy.calls.end(),
                       std::pair<std::string, TimeoutAction>{"Claude", TimeoutAction::PassToClient}),
            1);
}

// A failed write leaves the file as it was. The temporary file's path is made too long for
// the system while the file's own path is not: a real failure that root cannot bypass.
TEST(ToolConfigStore, FailedWriteLeavesTheExistingFile) {
  test::TempDir dir;
  fs::path deep = dir.path();
  // At length 4000 room is 69, so a slash and 69 letters give 4070. At 4069 room is 0, the minimum
  // of one letter applies and the length ends at 4071. Names stay within 200 letters because Linux
  // file systems commonly allow 255 bytes.
  while (deep.string().size() < 4070) {
    const std::size_t room = 4070 - deep.string().size() - 1;
    deep /= std::string(std::min<std::size_t>(200, std::max<std::size_t>(room, 1)), 'd');
  }
  // The file name adds 18 characters, giving 4088 or 4089. Linux limits a path to 4096 bytes
  // including the closing zero, which leaves 4095.
  ASSERT_LE(deep.string().size() + std::string("/tool_configs.json").size(), 4095u);
  fs::create_directories(deep);
  const fs::path file = deep / "tool_configs.json";
  const std::string before = R"({"tools":{"claude":[30,"allow",["#112233","AB"]]}})";
  {
    // The existing file is written through a short path to the same folder.
    const fs::path cwd = fs::current_path();
    // From inside the folder a relative name is enough, so the temporary file's path stays short
    // as well.
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    ASSERT_TRUE(files::write_atomic("tool_configs.json", before));
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
  }
  auto store = ToolConfigStore::load_at_start(file);
  ASSERT_EQ(store->snapshot().tools.at("claude").timeout_seconds, 30u);
  RecordingQueue queue;
  auto st = store->save("claude", kCodex60, queue.fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("save " + file.string() + ": ", 0), 0u);
  EXPECT_NE(st.error().find("File name too long"), std::string::npos) << st.error().substr(st.error().size() - 80);
  EXPECT_EQ(*files::read_file(file), before);
  EXPECT_EQ(store->snapshot().tools.at("claude").timeout_seconds, 30u);
  EXPECT_TRUE(queue.calls.empty());
}

TEST(ToolConfigStore, ConcurrentSavesLoseNothing) {
  test::TempDir dir;
  const fs::path file = dir.path() / "tool_configs.json";
  auto store = ToolConfigStore::load_at_start(file);
  std::atomic<int> calls{0};
  auto count = [&](std::string, TimeoutAction) { ++calls; };
  auto saver = [&](std::string prefix) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->save(prefix + std::to_string(i), kCodex60, count));
  };
  std::thread a(saver, "a"), b(saver, "b");
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 20);
  // The 17 defaults plus a0 to a9 and b0 to b9. A save working from a stale map would drop the
  // other thread's entry and end below 37.
  EXPECT_EQ(store->snapshot().tools.size(), 37u);
  EXPECT_EQ(load_tool_configs(file), store->snapshot());
}
