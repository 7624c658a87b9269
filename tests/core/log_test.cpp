#include <gtest/gtest.h>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "platform/process_table.h"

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
  auto zero = t.lookup(0);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->parent);
  EXPECT_TRUE(t.exists(0));
  EXPECT_FALSE(t.exists(4'000'000'000u));
}
