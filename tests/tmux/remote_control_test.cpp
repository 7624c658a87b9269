// The terminal operations of remote control against a scripted tmux, on a manual timer: poll
// budgets, the keys each step sends, and what a tmux that cannot be asked does to a binding.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_process_runner.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_control.h"
#include "tmux/tmux_picker.h"

using namespace nimbet;
using namespace nimbet::tmux;
using platform::ProcessOutcome;
using Args = std::vector<std::string>;

namespace {

const std::string kMenu = "\u276F 1. Opus\n  2. Sonnet\n";
const std::string kName = "nt-0000abcd";

struct Scripted {
  test::TempDir dir;
  ManualClock clock;
  test::ManualTimer timer;
  boost::asio::io_context io;
  std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
  std::shared_ptr<TmuxBridge> bridge =
      std::make_shared<TmuxBridge>(dir.path() / "tmux_sessions.json", runner, clock);
  log::Capture cap;

  Scripted() {
    runner->on({"list-panes"}, ProcessOutcome::exited(0, "%7\n"));
    runner->on({"display-message"}, ProcessOutcome::exited(0, "0\n"));
    bridge->with_bindings([](BindingMap& m) { m.insert_or_assign("S1", new_tmux_binding(kName, "S1", "claude", "/w", std::nullopt, 1)); });
  }
  // Runs the operation to its end, firing the timer's waits as they come; counts them.
  template <class T>
  T run(boost::asio::awaitable<T> op, int* waits = nullptr) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    int fired = 0;
    for (int idle = 0; !out && idle < 200;) {
      io.restart();
      while (io.poll() > 0) io.restart();
      if (out) break;
      if (timer.fire_earliest()) {
        ++fired;
        continue;
      }
      // Work outside the runtime (the bindings file is written on a worker) finishes by itself.
      io.restart();
      if (io.run_one_for(std::chrono::milliseconds(10)) == 0) ++idle;
    }
    if (waits) *waits = fired;
    EXPECT_TRUE(out);
    return std::move(*out);
  }
  // The send-keys calls, without "send-keys -t %7".
  std::vector<Args> keys() const {
    std::vector<Args> out;
    for (const auto& a : runner->argvs()) {
      if (!a.empty() && a[0] == "send-keys") out.emplace_back(a.begin() + 3, a.end());
    }
    return out;
  }
  int captures() const {
    int n = 0;
    for (const auto& a : runner->argvs()) n += !a.empty() && a[0] == "capture-pane";
    return n;
  }
  bool controllable() { return bridge->with_bindings([](BindingMap& m) { return m.at("S1").controllable; }); }
};

// Chooses `chosen` on the menu the pane shows with its cursor on option `cursor`: the moves
// sent must land on it, then Enter.
void expect_lands_on(const std::string& pane, int cursor, int chosen) {
  Scripted s;
  s.runner->once({"capture-pane"}, ProcessOutcome::exited(0, pane));
  s.runner->on({"capture-pane"}, ProcessOutcome::exited(0, "done\n"));
  ASSERT_TRUE(s.run(select_picker_option(*s.bridge, s.timer, "S1", chosen)));
  const auto keys = s.keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), Args{"Enter"});
  int landed = cursor;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    for (const auto& k : keys[i]) landed += k == "Down" ? 1 : k == "Up" ? -1 : 100;
  }
  EXPECT_EQ(landed, chosen);
}

}  // namespace

TEST(RemoteControlSteps, TextIsTypedLiterallyThenEnter) {
  Scripted s;
  int waits = 0;
  EXPECT_TRUE(s.run(send_text(*s.bridge, s.timer, "S1", "-R fix\r\nnow"), &waits));
  EXPECT_EQ(s.keys(), (std::vector<Args>{{"-l", "--", "-R fix  now"}, {"Enter"}}));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(s.timer.now(), std::chrono::nanoseconds(std::chrono::milliseconds(200)));
  EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:send_text] ai_session=S1 pane=%7 len=11"));
  s.runner->clear_calls();
  EXPECT_TRUE(s.run(send_text(*s.bridge, s.timer, "S1", "")));
  EXPECT_EQ(s.keys(), (std::vector<Args>{{"Enter"}}));  // nothing typed, Enter still pressed
  EXPECT_FALSE(s.run(send_text(*s.bridge, s.timer, "S9", "x")));
}

TEST(RemoteControlSteps, ControlKeysAsHexBytes) {
  Scripted s;
  EXPECT_TRUE(s.run(send_control_keys(*s.bridge, "S1", ControlKey::Interrupt)));
  EXPECT_TRUE(s.run(send_control_keys(*s.bridge, "S1", ControlKey::ClearLine)));
  EXPECT_EQ(s.keys(), (std::vector<Args>{{"-H", "03"}, {"-H", "15"}}));
  EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:send_control] ai_session=S1 pane=%7 bytes=1"));
}

TEST(RemoteControlSteps, APaneQueryThatTimesOutLeavesTheBindingControllable) {
  Scripted s;
  s.runner->once({"list-panes"}, ProcessOutcome::timed_out());
  auto r = s.run(send_text(*s.bridge, s.timer, "S1", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_tmux_error(r.error()), TmuxErrorKind::TimedOut) << r.error();
  EXPECT_TRUE(s.controllable());
  EXPECT_TRUE(s.run(send_text(*s.bridge, s.timer, "S1", "x")));  // the next request still runs

  // tmux's own answer that the pane is gone marks it: kind 2, then kind 3.
  s.runner->once({"list-panes"}, ProcessOutcome::exited(1, "", "can't find session: " + kName));
  r = s.run(send_text(*s.bridge, s.timer, "S1", "x"));
  EXPECT_EQ(r.error(), "tmux session/pane gone");
  EXPECT_FALSE(s.controllable());
  r = s.run(send_text(*s.bridge, s.timer, "S1", "x"));
  EXPECT_EQ(r.error(), "session not bound or not controllable");
}

TEST(RemoteControlSteps, InputLineReadsFiveTimesAtMost) {
  Scripted s;
  int waits = 0;
  EXPECT_EQ(s.run(read_session_input_line(*s.bridge, s.timer, "S1"), &waits), "");
  EXPECT_EQ(waits, 5);
  EXPECT_EQ(s.captures(), 5);
  EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:read_input_line] ai_session=S1 pane=%7 len=0"));
  s.runner->clear_calls();
  s.runner->once({"capture-pane"}, ProcessOutcome::exited(1, "", "boom"));
  s.runner->once({"capture-pane"}, ProcessOutcome::exited(0, "\u276F again\n"));
  EXPECT_EQ(s.run(read_session_input_line(*s.bridge, s.timer, "S1")), "again");
  EXPECT_EQ(s.captures(), 2);
  EXPECT_FALSE(s.run(read_session_input_line(*s.bridge, s.timer, "S9")));
}

TEST(RemoteControlSteps, OpenWaitsForTheMenuToSettle) {
  {
    Scripted s;  // no menu in 40 polls: Escape and the error
    int waits = 0;
    auto r = s.run(open_picker(*s.bridge, s.timer, "S1", "/model"), &waits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kNoPickerShown));
    EXPECT_EQ(s.captures(), 40);
    EXPECT_EQ(waits, 41);  // 200 ms before Enter, 40 polls
    EXPECT_EQ(s.keys(), (std::vector<Args>{{"-l", "--", "/model"}, {"Enter"}, {"Escape"}}));
  }
  {
    Scripted s;  // the menu shows on the third poll and stays
    s.runner->once({"capture-pane"}, ProcessOutcome::exited(0, "loading\n"));
    s.runner->once({"capture-pane"}, ProcessOutcome::exited(1, "", "x"));
    s.runner->on({"capture-pane"}, ProcessOutcome::exited(0, kMenu));
    auto r = s.run(open_picker(*s.bridge, s.timer, "S1", "/model"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(s.captures(), 4);
    EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:picker_open] ai_session=S1 pane=%7 cmd=/model options=2"));
  }
  {
    Scripted s;  // an animated menu never settles
    for (int i = 0; i < 40; ++i) {
      s.runner->once({"capture-pane"}, ProcessOutcome::exited(0, kMenu + std::string(i % 7 + 1, '.') + "\n"));
    }
    auto r = s.run(open_picker(*s.bridge, s.timer, "S1", "/model"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:picker_open] ai_session=S1 pane=%7 cmd=/model options=2 (unsettled)"));
  }
}

TEST(RemoteControlSteps, SelectMovesTheCursorAndWatchesWhatFollows) {
  const std::string five = "  1. a\n\u276F 2. b\n  3. c\n  4. d\n  5. e\n";
  struct Case {
    const char* name;
    std::string before;
    int32_t index;
    std::vector<std::string> after;  // captures after Enter; the last one stands
    std::vector<Args> keys;
    std::optional<std::string> error;
    std::optional<std::size_t> next_level;
  } cases[] = {
      {"down three", five, 5, {"done\n"}, {{"Down", "Down", "Down"}, {"Enter"}}, {}, {}},
      {"up two", "  1. a\n  2. b\n\u276F 3. c\n", 1, {"done\n"}, {{"Up", "Up"}, {"Enter"}}, {}, {}},
      {"already there", five, 2, {"done\n"}, {{"Enter"}}, {}, {}},
      {"closed menu", "nothing\n", 1, {}, {}, std::string(kPickerClosed), {}},
      {"no such option", five, 9, {}, {}, std::string(kNoSuchOption), {}},
      {"confirm", five, 2, {"Press Enter to confirm\n"}, {{"Enter"}, {"Enter"}}, {}, {}},
      {"next level", five, 2, {"\u276F 1. x\n  2. y\n"}, {{"Enter"}}, {}, 2},
      {"same menu for 15 polls", five, 2, {five}, {{"Enter"}}, {}, {}},
      // The pane's text decides the numbers: the keys count shown lines, not the gap between numbers.
      {"number far below", "> 1. a\n  2147483647. x\n", 2147483647, {"done\n"}, {{"Down"}, {"Enter"}}, {}, {}},
      {"number far above", "  1. a\n> 2147483647. x\n", 1, {"done\n"}, {{"Up"}, {"Enter"}}, {}, {}},
      {"numbers out of order", "  1. a\n\u276F 7. b\n  3. c\n", 3, {"done\n"}, {{"Down"}, {"Enter"}}, {}, {}},
      {"number not shown", "> 1. a\n  2147483647. x\n", 2, {}, {}, std::string(kNoSuchOption), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.runner->once({"capture-pane"}, ProcessOutcome::exited(0, c.before));
    for (const auto& a : c.after) s.runner->on({"capture-pane"}, ProcessOutcome::exited(0, a));
    auto r = s.run(select_picker_option(*s.bridge, s.timer, "S1", c.index));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->next_level ? std::optional(r->next_level->size()) : std::nullopt, c.next_level);
    }
    EXPECT_EQ(s.keys(), c.keys);
  }
  Scripted s;
  s.runner->once({"capture-pane"}, ProcessOutcome::exited(0, five));
  s.runner->on({"capture-pane"}, ProcessOutcome::exited(0, five));
  ASSERT_TRUE(s.run(select_picker_option(*s.bridge, s.timer, "S1", 2)));
  EXPECT_EQ(s.captures(), 16);  // one before, 15 polls
  EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:picker_select] ai_session=S1 pane=%7 cursor=2 target=2 done"));
}

TEST(RemoteControlSteps, SelectLandsOnTheChosenOptionWhateverStandsAboveTheMenu) {
  const std::vector<std::string> menu = {"Yes", "Yes, and don't ask again", "No, and tell me what to do differently"};
  // A numbered line ending the text above the menu joins the parsed run; it may repeat any
  // number of the menu, the cursor's among them.
  const std::vector<std::string> above = {"", "1. Run the tests\n", "2. Run the tests\n", "3. Run the tests\n"};
  for (const auto& head : above) {
    for (int cursor = 1; cursor <= 3; ++cursor) {
      std::string pane = "Bash command\n" + head;
      for (int n = 1; n <= 3; ++n) {
        pane += (n == cursor ? "\u276F " : "  ") + std::to_string(n) + ". " + menu[n - 1] + "\n";
      }
      for (int chosen = 1; chosen <= 3; ++chosen) {
        SCOPED_TRACE(testing::Message() << pane << "chosen " << chosen);
        expect_lands_on(pane, cursor, chosen);
      }
    }
  }
}

// A menu as the tool draws it in a narrow pane: each option's lines, the wraps indented under
// its text. The cursor moves one option per key, however many lines the option takes.
TEST(RemoteControlSteps, SelectLandsOnTheChosenOptionOfAWrappedMenu) {
  struct Shape {
    const char* name;
    std::vector<std::vector<std::string>> options;  // the lines after "N. ", then the wraps
    std::vector<std::string> labels;                // what the phone is offered
  } shapes[] = {
      {"wrapped plain",
       {{"Yes"}, {"Yes, and don't ask again for npm run build commands in", "/home/me/project"}, {"No"}},
       {"Yes", "Yes, and don't ask again for npm run build commands in /home/me/project", "No"}},
      {"wrapped starting with digits and a point",
       {{"Yes"}, {"Yes, and don't ask again for node", "31.0 commands in /w"}, {"No, and tell me what to do", "2. instead"}},
       {"Yes", "Yes, and don't ask again for node 31.0 commands in /w", "No, and tell me what to do 2. instead"}},
      {"wrapped twice",
       {{"Yes, and don't ask again for", "curl http://127.0.0.1:8080/api", "3. commands"}, {"No"}, {"Maybe"}},
       {"Yes, and don't ask again for curl http://127.0.0.1:8080/api 3. commands", "No", "Maybe"}},
  };
  // What stood above the menu: nothing, or the user's own numbered prompt echoed with a marker.
  const std::vector<std::string> above = {"", "> 1. fix the tests\n  2. update docs\n\n"};
  for (const auto& shape : shapes) {
    const int n = static_cast<int>(shape.options.size());
    for (const auto& head : above) {
      for (int cursor = 1; cursor <= n; ++cursor) {
        std::string pane = head + " Do you want to proceed?\n";
        for (int i = 1; i <= n; ++i) {
          const auto& lines = shape.options[i - 1];
          pane += (i == cursor ? " \u276F " : "   ") + std::to_string(i) + ". " + lines[0] + "\n";
          for (std::size_t w = 1; w < lines.size(); ++w) pane += "      " + lines[w] + "\n";
        }
        pane += "\n Esc to cancel\n";
        const PickerMenu menu = parse_picker_options(pane);
        std::vector<std::string> offered;
        for (const auto& o : menu.options) offered.push_back(o.label);
        EXPECT_EQ(offered, shape.labels) << shape.name << "\n" << pane;
        for (int chosen = 1; chosen <= n; ++chosen) {
          SCOPED_TRACE(testing::Message() << shape.name << "\n" << pane << "chosen " << chosen);
          expect_lands_on(pane, cursor, chosen);
        }
      }
    }
  }
}

TEST(RemoteControlSteps, CancelEscapesFourTimesThenInterrupts) {
  {
    Scripted s;
    s.runner->on({"capture-pane"}, ProcessOutcome::exited(0, kMenu));
    EXPECT_TRUE(s.run(cancel_picker(*s.bridge, s.timer, "S1")));
    EXPECT_EQ(s.keys(), (std::vector<Args>{{"Escape"}, {"Escape"}, {"Escape"}, {"Escape"}, {"-H", "03"}}));
    EXPECT_TRUE(s.cap.contains("[NT_TRACE][tmux:picker_cancel] ai_session=S1 pane=%7 closed=false"));
  }
  Scripted s;
  EXPECT_TRUE(s.run(cancel_picker(*s.bridge, s.timer, "S1")));
  EXPECT_EQ(s.keys(), (std::vector<Args>{{"Escape"}}));
  EXPECT_TRUE(s.cap.contains("closed=true"));
}
