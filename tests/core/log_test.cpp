/*
 * Exercises four separate pieces: log capture and the cost of disabled log lines, step prefixes on
 * errors, the JSON line event sink, and process lookup. The cost test works through two file-level
 * counters: the formatter for Counted bumps one and build_argument bumps the other, so work that a
 * disabled line did would show up as a number. The remaining tests share no state.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/log_line.h"
#include "platform/process_table.h"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

using namespace nimbet;

TEST(Log, CaptureRecordsTargetLevelAndText) {
  log::Capture cap;
  log::get("state_engine")->info("hello {}", 1);
  log::get("tmux_bridge")->debug("quiet");
  auto e = cap.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].target, "state_engine");
  EXPECT_EQ(e[0].level, spdlog::level::info);
  EXPECT_EQ(e[0].text, "hello 1");
  EXPECT_EQ(cap.texts("tmux_bridge"), std::vector<std::string>{"quiet"});
}

namespace {

int formatted = 0;  // how often a Counted was turned into text
int built = 0;      // how often an argument expression ran

struct Counted {};
Counted build_argument() {
  ++built;
  return {};
}

}  // namespace

// The specialization has to come before the first log call that takes a Counted, because that call
// instantiates it. It inherits parse from the string_view formatter and only adds the count.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context& ctx) const {
    ++formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// Without NT_DEBUG_LOG a diagnostic line costs its level check: nothing is formatted, and with
// NT_LOG no argument is built either. Warnings still pass.
TEST(Log, DisabledLinesFormatAndBuildNothing) {
  ::unsetenv("NT_DEBUG_LOG");
  ASSERT_TRUE(log::init({.console = false}));
  auto lg = log::get("log_test");
  formatted = built = 0;
  // The argument is constructed here whatever the level, since a plain call evaluates its
  // arguments. Only the formatted counter can therefore catch a fault in these two lines.
  lg->info("{}", Counted{});
  lg->debug("{}", Counted{});
  NT_LOG(lg, info, "{} {}", build_argument(), std::string(100'000, 'x'));
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(lg->should_log(spdlog::level::info));

  NT_LOG(lg, warn, "{}", build_argument());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(formatted, 1);

  {
    log::Capture cap;  // a test that reads the lines switches them on
    NT_LOG(lg, info, "{}", build_argument());
    EXPECT_EQ(cap.texts("log_test"), std::vector<std::string>{"counted"});
  }
  // and off again when it ends.
  NT_LOG(lg, info, "{}", build_argument());
  // One build came from the warning and one from the line inside the capture; the line just above
  // added none.
  EXPECT_EQ(built, 2);
}

TEST(Errors, StepPrefix) {
  Result<int> r = fail("timed out");
  EXPECT_EQ(with_step("send hello", r).error(), "send hello: timed out");
  EXPECT_EQ(*with_step("x", Result<int>(3)), 3);
}

TEST(EventSink, StreamLinesAreOneJsonObjectEach) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  {
    StreamEventSink sink(mem);
    sink.emit("state:change", nlohmann::json{{"state", "idle"}});
    sink.emit_to("panel", "log:entry", nlohmann::json(nullptr));
  }
  // open_memstream brings buf and len up to date only on a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the test, which frees it.
  std::fclose(mem);
  EXPECT_EQ(std::string(buf, len),
            "{\"event\":\"state:change\",\"payload\":{\"state\":\"idle\"}}\n"
            "{\"event\":\"log:entry\",\"payload\":null,\"window\":\"panel\"}\n");
  std::free(buf);
}

TEST(ProcessTable, LinuxReadsParentAndName) {
  platform::LinuxProcessTable t;
  auto self = t.lookup(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, static_cast<uint32_t>(::getppid()));
  EXPECT_FALSE(self->name.empty());
  // Pid 0 must be found but have no parent, so a walk up the parents has a defined end. The large
  // number used below is above the highest pid Linux can assign, so it cannot belong to a running
  // process.
  auto zero = t.lookup(0);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->parent);
  EXPECT_TRUE(t.exists(0));
  EXPECT_FALSE(t.exists(4'000'000'000u));
}
