// A log sink that holds the first line containing a needle until released: a test parks one
// thread at a logged step while others run. It sits on one module's logger, so a thread held
// here holds no shared sink's lock: other threads log on.
#pragma once
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

namespace nimbet::test {

class LineGate final : public spdlog::sinks::sink {
 public:
  explicit LineGate(std::string needle) : needle_(std::move(needle)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(needle_) == std::string_view::npos) return;
    if (fired_.exchange(true)) return;
    entered_.count_down();
    release_.wait();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void wait_entered() { entered_.wait(); }
  void release() { release_.count_down(); }

 private:
  std::string needle_;
  std::atomic<bool> fired_{false};
  std::latch entered_{1};
  std::latch release_{1};
};

}  // namespace nimbet::test
