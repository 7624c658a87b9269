/*
 * Feeds text lines to `handle_call_line` and compares the JSON line it answers with, using the
 * real command table and one worker thread. An answer repeats the call's `id` in whatever JSON
 * type it had, or null if the line was no object, adds `ok` or `error`, and ends in a newline.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "program/call_lines.h"
#include "program/command_table.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::app;
using namespace nimbet::program;

TEST(CallLines, AnswersOnceWithTheIdAsGiven) {
  test::TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  AppHandle app(events, clock, dir.path(), dir.path());
  boost::asio::io_context io;
  // Keeps the worker's `run()` from returning before the first task is posted.
  auto guard = boost::asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  app.set_runtime(io);
  CommandBridge bridge(app, program::command_table());

  struct Case {
    const char* line;
    const char* want;  // "" for no answer; a trailing '*' matches any rest
  } cases[] = {
      {R"({"id":7,"cmd":"request_single_window_focus_permission"})", "{\"id\":7,\"ok\":false}\n"},
      {R"({"cmd":"open_accessibility_settings","args":{"x":[1,2]},"id":"a\"b"})", "{\"id\":\"a\\\"b\",\"ok\":false}\n"},
      {R"({"id":{"n":1},"cmd":"get_tool_stats","args":{"days":-1}})",
       "{\"id\":{\"n\":1},\"error\":\"invalid args `days` for command `get_tool_stats`: invalid value: integer `-1`, "
       "expected u32\"}\n"},
      {R"({"id":2,"cmd":"nope"})", "{\"id\":2,\"error\":\"Command nope not found\"}\n"},
      {R"({"id":3,"cmd":5})", "{\"id\":3,\"error\":\"call line: `cmd` must be a string\"}\n"},
      {R"({"id":4})", "{\"id\":4,\"error\":\"call line: `cmd` must be a string\"}\n"},
      {"[1]", "{\"id\":null,\"error\":\"call line: not a JSON object\"}\n"},
      {"not json", "{\"id\":null,\"error\":\"call line: *"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    // Shared and captured by value, so the callback keeps both objects alive for as long as it
    // exists.
    auto answers = std::make_shared<std::vector<std::string>>();
    auto done = std::make_shared<std::promise<void>>();
    std::mutex mu;
    handle_call_line(bridge, c.line, [&, answers, done](std::string line) {
      std::lock_guard lk(mu);
      answers->push_back(std::move(line));
      // A second `set_value` would throw, so a repeated answer cannot pass unnoticed here.
      done->set_value();
    });
    if (std::string(c.want).empty()) {
      // A blank line is checked right away, with no wait for an answer.
      EXPECT_TRUE(answers->empty());
      continue;
    }
    ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.line;
    std::lock_guard lk(mu);
    ASSERT_EQ(answers->size(), 1u) << c.line;
    std::string want = c.want;
    // Drops the star and compares the rest as a prefix, which leaves the parser's wording open.
    if (want.back() == '*') {
      EXPECT_EQ(answers->front().rfind(want.substr(0, want.size() - 1), 0), 0u) << answers->front();
    } else {
      EXPECT_EQ(answers->front(), want) << c.line;
    }
  }
  // Without the guard `run()` returns once the remaining work is finished, so the join waits for
  // it while `bridge` and `app` still exist.
  guard.reset();
  worker.join();
}
