// The request to an editor extension: its bytes, which sources send it, and what loopback
// listeners receive, on ports of the test's choosing and on the real ports 23456 to 23460.
#include <gtest/gtest.h>

#include <future>

#include "fakes/byte_listener.h"
#include "fakes/fake_desktop.h"
#include "fakes/port_lock.h"
#include "tmux/terminal_focus.h"

using namespace nimbet;
using test::ByteListener;
using Strings = std::vector<std::string>;

TEST(FocusTab, RequestBytes) {
  EXPECT_EQ(tmux::focus_tab_request(23456, {10, 20}),
            "POST /focus-tab HTTP/1.1\r\nHost: 127.0.0.1:23456\r\nContent-Type: application/json\r\n"
            "Content-Length: 16\r\nConnection: close\r\n\r\n{\"pids\":[10,20]}");
  const std::string r = tmux::focus_tab_request(23460, {412, 9980});
  EXPECT_NE(r.find("Host: 127.0.0.1:23460\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("Content-Length: 19\r\nConnection: close\r\n\r\n{\"pids\":[412,9980]}"));

  for (const char* s : {"code", "VSCode ", " visual-studio-code", "Cursor", "cursor-agent"})
    EXPECT_TRUE(tmux::is_editor_tab_source(s)) << s;
  for (const char* s : {"claude", "codex", "code-insiders", "", "cursor agent"})
    EXPECT_FALSE(tmux::is_editor_tab_source(s)) << s;
}

namespace {

// Options that report on `done` once the sender has tried every port.
tmux::FocusTabOptions reporting(std::vector<uint16_t> ports, std::promise<void>& done) {
  return {.ports = std::move(ports), .on_done = [&done] { done.set_value(); }};
}

}  // namespace

TEST(FocusTab, EveryListeningPortGetsTheRequestOnce) {
  ByteListener a, b, c;
  const uint16_t closed = test::FakeDesktop::unused_port();
  std::promise<void> done;
  auto options = reporting({a.port(), closed, b.port(), c.port()}, done);

  // Not an editor source, or no pids: no sender at all.
  tmux::focus_editor_tab("claude", {10, 20}, options);
  tmux::focus_editor_tab("vscode", {}, options);
  tmux::focus_editor_tab(std::nullopt, {10, 20}, options);
  tmux::focus_editor_tab("VSCode ", {10, 20}, options);
  done.get_future().get();
  for (auto* l : {&a, &b, &c})
    EXPECT_EQ(l->received(), Strings{tmux::focus_tab_request(l->port(), {10, 20})}) << l->port();

  // The blocking body alone, as the sender thread runs it.
  std::promise<void> again;
  tmux::post_focus_tab({412, 9980}, reporting({c.port(), a.port()}, again));
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(a.received(), Strings{tmux::focus_tab_request(a.port(), {412, 9980})});
  EXPECT_EQ(c.received(), Strings{tmux::focus_tab_request(c.port(), {412, 9980})});
  EXPECT_TRUE(b.received().empty());
}

TEST(FocusTab, TheRealPorts) {
  test::FocusTabPortsLock lock;  // no other test process on the machine uses these ports meanwhile
  std::vector<std::unique_ptr<ByteListener>> listeners;
  for (uint16_t port : {23456, 23457, 23459, 23460}) {  // 23458 stays unbound
    listeners.push_back(std::make_unique<ByteListener>(port));
    if (!listeners.back()->ok()) GTEST_SKIP() << "port " << port << " is taken on this machine";
  }
  std::promise<void> done;
  tmux::FocusTabOptions options;
  options.on_done = [&done] { done.set_value(); };
  tmux::focus_editor_tab("cursor", {10, 20}, options);
  done.get_future().get();
  for (auto& l : listeners)
    EXPECT_EQ(l->received(), Strings{tmux::focus_tab_request(l->port(), {10, 20})}) << l->port();
}
