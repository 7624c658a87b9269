// The pet window: setup, enlargement and restore, the hit test and the cursor, against the
// fake WindowHost.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "app/lib.h"
#include "desktop/panel_commands.h"
#include "desktop/pet_commands.h"
#include "desktop/windows.h"
#include "fakes/app_rig.h"
#include "platform/fake/fake_window_host.h"
#include "program/command_table.h"

using namespace nimbet;
using namespace nimbet::desktop;
using platform::PhysicalPoint;
using platform::PhysicalSize;

namespace {

struct Rig : test::AppRig {
  std::shared_ptr<platform::FakeWindowHost> windows = std::make_shared<platform::FakeWindowHost>();
  app::CommandBridge bridge{app, program::command_table()};
  explicit Rig(bool with_mini = true) {
    app.manage<platform::WindowHost>(windows);
    if (with_mini) {
      EXPECT_TRUE(windows->create(mini_window_spec()));
    }
    windows->clear_calls();
  }
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = app::call_command(bridge, cmd, args);
    return r ? *r : "error: " + r.error();
  }
  // Outer geometry in physical pixels, as the commands read it.
  std::tuple<int, int, int, int> geometry() {
    auto s = windows->outer_size("mini");
    auto p = windows->outer_position("mini");
    return {s->width, s->height, p->x, p->y};
  }
  void place(double scale, PhysicalSize size, PhysicalPoint at) {
    windows->scale = scale;
    ASSERT_TRUE(windows->set_physical_size("mini", size));
    ASSERT_TRUE(windows->set_physical_position("mini", at));
  }
};

TEST(PetEnlargement, GrowsRightAndUpFromTheSavedGeometry) {
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    PetGeometry base;
    uint32_t ew, eh;
    double scale;
    std::optional<PetGeometry> want;  // none: refused
  } cases[] = {
      {{540, 420, 1650, 510}, 101, 33, 1.5, PetGeometry{692, 470, 1650, 460}},
      {{720, 560, 200, 300}, 100, 40, 2, PetGeometry{920, 640, 200, 220}},
      {{900, 700, 0, 0}, 1, 1, 2.5, PetGeometry{903, 703, 0, -3}},  // 2.5 rounds away from zero
      {{100, 100, 0, 0}, 1, 3, 0.5, PetGeometry{101, 102, 0, -2}},  // 0.5 and 1.5 as well
      {{100, 100, 5, 5}, 10, 10, NAN, PetGeometry{110, 110, 5, -5}},  // unreadable scale: 1
      {{100, 100, 5, kMin + 10}, 0, 20, 1, PetGeometry{100, 120, 5, kMin}},  // y saturates
      {{100, 100, 0, 0}, kMax, 0, 2, std::nullopt},  // width saturates, then is too wide
      {{kMax, 100, 0, 0}, 1, 0, 1, std::nullopt},
      {{32000, 100, 0, 0}, 767, 0, 1, PetGeometry{32767, 100, 0, 0}},
      {{32000, 100, 0, 0}, 768, 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = enlarged_geometry(c.base, c.ew, c.eh, c.scale);
    if (c.want) {
      ASSERT_TRUE(g) << g.error();
      EXPECT_EQ(*g, *c.want) << c.ew << " " << c.eh << " " << c.scale << " -> " << g->width << "x" << g->height << " at "
                             << g->x << "," << g->y;
    } else {
      EXPECT_FALSE(g) << c.ew << " " << c.scale;
    }
  }
}

TEST(PetEnlargement, CommandsExpandTwiceAndRestoreOnce) {
  Rig r;
  r.place(2, {720, 560}, {200, 300});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.call("pet_expand_for_menu", R"({"extraWidth":100,"extraHeight":40})"), "null");
    EXPECT_EQ(r.geometry(), std::tuple(920, 640, 200, 220));
  }
  EXPECT_EQ(r.call("pet_restore_size"), "null");
  EXPECT_EQ(r.geometry(), std::tuple(720, 560, 200, 300));
  r.windows->clear_calls();
  EXPECT_EQ(r.call("pet_restore_size"), "null");  // nothing saved: nothing changes
  EXPECT_EQ(r.windows->calls(), std::vector<std::string>{});

  // Size first, then position; a refused size is not sent and keeps the saved geometry.
  EXPECT_EQ(r.call("pet_expand_for_menu", R"({"extraWidth":4294967295,"extraHeight":0})").rfind("error: the pet window", 0),
            0u);
  r.windows->clear_calls();
  EXPECT_EQ(r.call("pet_expand_for_menu", R"({"extraWidth":1,"extraHeight":1})"), "null");
  EXPECT_EQ(r.windows->calls(), (std::vector<std::string>{"outer_size mini", "outer_position mini", "scale_factor mini",
                                                          "set_physical_size mini 722x562",
                                                          "set_physical_position mini 200,298"}));
  // Window system failures are the reply; the scale falls back to 1.
  r.windows->fail("set_physical_position", "BadMatch");
  EXPECT_EQ(r.call("pet_restore_size"), "error: BadMatch");
  r.windows->stop_failing("set_physical_position");
  r.windows->fail("scale_factor", "no scale");
  r.windows->fail("outer_position", "gone");
  EXPECT_EQ(r.call("pet_expand_for_menu", R"({"extraWidth":1,"extraHeight":1})"), "error: gone");
  r.windows->stop_failing("outer_position");
  EXPECT_EQ(r.call("pet_expand_for_menu", R"({"extraWidth":10,"extraHeight":10})"), "null");
  EXPECT_EQ(r.geometry(), std::tuple(730, 570, 200, 288));  // from the geometry read now, at scale 1

  Rig none(false);
  EXPECT_EQ(none.call("pet_expand_for_menu", R"({"extraWidth":1,"extraHeight":1})"), "error: mini window not found");
  EXPECT_EQ(none.call("pet_restore_size"), "error: mini window not found");
  EXPECT_NE(none.call("pet_expand_for_menu", R"({"extraWidth":-1,"extraHeight":1})").find("invalid args `extraWidth`"),
            std::string::npos);
}

TEST(PetHitTest, InsideAnyRectangleTakesTheMouse) {
  const std::vector<HitRect> one{{0, 0, 10, 10}};
  const std::vector<HitRect> two{{20, 20, 5, 5}, {0, 0, 10, 10}};
  const struct {
    const std::vector<HitRect>* rects;
    double lx, ly;
    bool through;
  } cases[] = {
      {&one, 10, 10, false}, {&one, 0, 0, false},  {&one, 10.001, 5, true}, {&one, -0.001, 5, true},
      {&one, NAN, 5, true},  {&one, 5, NAN, true}, {&two, 3, 3, false},     {&two, 22, 25, false},
      {&two, 15, 15, true},
  };
  EXPECT_TRUE(click_through_at({}, 0, 0));
  for (const auto& c : cases) EXPECT_EQ(click_through_at(*c.rects, c.lx, c.ly), c.through) << c.lx << "," << c.ly;
}

TEST(PetHitTest, PassesSwitchOnlyOnChanges) {
  Rig r;
  auto state = pet_window_state(r.app);
  r.windows->scale = 2;
  ASSERT_TRUE(r.windows->set_position("mini", 100, 50));  // inner at 200, 100 physical
  ASSERT_TRUE(r.windows->show("mini"));
  r.windows->cursor = PhysicalPoint{210, 110};  // logical 5, 5 in the window
  r.windows->clear_calls();

  start_hit_test(r.app);
  EXPECT_EQ(r.windows->timer_periods(), std::vector{std::chrono::milliseconds(50)});
  r.windows->run_timers();  // no rectangles yet: no query at all
  EXPECT_TRUE(r.windows->calls().empty());

  // The rectangle list reaches the pass through the command.
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[0,0,10,10]]})"), "null");
  auto switches = [&] {
    std::vector<std::string> out;
    for (const auto& c : r.windows->calls()) {
      if (c.starts_with("set_ignore_cursor_events")) out.push_back(c.substr(c.rfind(' ') + 1));
    }
    return out;
  };
  r.windows->run_timers();  // inside, as at start: nothing sent
  r.windows->cursor = PhysicalPoint{240, 110};  // logical 20, 5: outside
  r.windows->run_timers();
  r.windows->run_timers();
  r.windows->cursor = PhysicalPoint{220, 120};  // on the corner: inside
  r.windows->run_timers();
  EXPECT_EQ(switches(), (std::vector<std::string>{"true", "false"}));

  // Hidden, or a query failing: the pass changes nothing.
  r.windows->cursor = PhysicalPoint{0, 0};
  ASSERT_TRUE(r.windows->hide("mini"));
  r.windows->run_timers();
  ASSERT_TRUE(r.windows->show("mini"));
  for (const char* op : {"visible", "cursor_position", "inner_position", "scale_factor"}) {
    r.windows->fail(op, "no");
    r.windows->run_timers();
    r.windows->stop_failing(op);
  }
  r.windows->cursor.reset();
  r.windows->run_timers();
  EXPECT_EQ(switches().size(), 2u);
  EXPECT_FALSE(state->click_through);

  // A failed switch keeps the new state: the next pass does not send it again.
  r.windows->cursor = PhysicalPoint{0, 0};
  r.windows->fail("set_ignore_cursor_events", "BadWindow");
  r.windows->run_timers();
  r.windows->stop_failing("set_ignore_cursor_events");
  r.windows->run_timers();
  EXPECT_TRUE(state->click_through);
  EXPECT_EQ(switches().size(), 3u);

  // An empty list lets everything through; a bad list fails in decoding and keeps the old one.
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[-200,-200,400,400]]})"), "null");
  for (const char* bad : {R"({"rects":[[0,0,10]]})", R"({"rects":[[0,0,10,"10"]]})", R"({"rects":[[0,0,10,10,1]]})",
                          R"({"rects":{"a":1}})", R"({"rects":[5]})", R"({})"}) {
    EXPECT_EQ(r.call("set_pet_hit_rects", bad).rfind("error: invalid args `rects` for command `set_pet_hit_rects`: ", 0),
              0u)
        << bad << " " << r.call("set_pet_hit_rects", bad);
  }
  r.windows->run_timers();
  EXPECT_FALSE(state->click_through);
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[]})"), "null");
  r.windows->run_timers();
  EXPECT_TRUE(state->click_through);
}

TEST(PetHitTest, PollsOftenOnlyNearTheWindowAndTellsThePageWhenTheCursorComesOnIt) {
  using std::chrono::milliseconds;
  Rig r;
  r.windows->scale = 2;
  ASSERT_TRUE(r.windows->set_position("mini", 100, 50));  // logical 100..460 × 50..330
  ASSERT_TRUE(r.windows->show("mini"));
  start_hit_test(r.app);
  r.windows->cursor = PhysicalPoint{3000, 2000};
  r.windows->run_timers();  // before the first rectangles: often, and nothing told
  EXPECT_EQ(r.windows->timer_periods(), std::vector{milliseconds(50)});
  ASSERT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[0,0,10,10]]})"), "null");

  const struct {
    int x, y;  // logical cursor
    int wait;
    const char* told;  // "" for nothing new
  } steps[] = {
      {1500, 1000, 200, "false"},  // far away
      {1400, 900, 200, ""},
      {455, 325, 50, "true"},  // the window's last pixel
      {300, 200, 50, ""},
      {460, 200, 50, "false"},  // just right of it: near
      {659, 529, 50, ""},       // the margin's corner
      {660, 200, 200, ""},
      {100, 50, 50, "true"},  // its first pixel
  };
  for (const auto& s : steps) {
    r.events.clear();
    r.windows->cursor = PhysicalPoint{s.x * 2, s.y * 2};
    r.windows->run_timers();
    EXPECT_EQ(r.windows->timer_periods(), std::vector{milliseconds(s.wait)}) << s.x << "," << s.y;
    auto told = r.events.named("window:pointer-inside");
    EXPECT_EQ(told.empty() ? "" : told.back().window + " " + told.back().payload,
              *s.told ? std::string("mini ") + s.told : "")
        << s.x << "," << s.y;
  }

  // Hidden: rarely, and nothing told; a failed query: soon again.
  ASSERT_TRUE(r.windows->hide("mini"));
  r.windows->run_timers();
  EXPECT_EQ(r.windows->timer_periods(), std::vector{milliseconds(200)});
  ASSERT_TRUE(r.windows->show("mini"));
  r.windows->fail("inner_size", "no");
  r.windows->cursor = PhysicalPoint{3000, 2000};
  r.events.clear();
  r.windows->run_timers();
  EXPECT_EQ(r.windows->timer_periods(), std::vector{milliseconds(50)});
  EXPECT_TRUE(r.events.named("window:pointer-inside").empty());
}

TEST(PetShape, TheDrawnRectanglesReachTheWindowWhenTheyChange) {
  using platform::LogicalRect;
  // Whole pixels rounded outward; nothing of no area or beyond the numbers X11 carries.
  EXPECT_EQ(drawn_rects({{1.5, 2.25, 10, 3.5}, {0, 0, 0, 10}, {5, 5, -1, 2}, {NAN, 0, 4, 4}, {-40000, 0, 5, 5}}),
            (std::vector<LogicalRect>{{1, 2, 11, 4}, {-32768, 0, 5, 5}}));
  // A rounded box: the rows of its corners (a pixel is in when its centre is inside the
  // outline), rows alike merged, the straight middle whole; the radius at most half a side.
  const std::pair<DrawnArea, std::vector<LogicalRect>> rounded[] = {
      {{{10, 20, 40, 30}, 4},
       {{12, 20, 36, 1}, {11, 21, 38, 1}, {10, 22, 40, 2}, {10, 24, 40, 22}, {10, 46, 40, 2}, {11, 48, 38, 1},
        {12, 49, 36, 1}}},
      {{{0, 0, 10, 4}, 22}, {{1, 0, 8, 1}, {0, 1, 10, 1}, {0, 2, 10, 1}, {1, 3, 8, 1}}},
      {{{0, 0, 10, 10}, 0.4}, {{0, 0, 10, 10}}},
  };
  for (const auto& [area, rows] : rounded) {
    EXPECT_EQ(drawn_rects({area}), rows) << area.box.width << "x" << area.box.height << " r " << area.radius;
  }
  // Every pixel of a big radius's corner row that lies wholly inside the outline is in, and
  // none whose centre is outside: the rows grow monotonically to the full width.
  const auto big = drawn_rects({{{0, 0, 220, 56}, 22}});
  int last_width = 0, rows = 0;
  for (const auto& r : big) {
    if (r.y >= 22) break;
    EXPECT_GE(r.width, last_width);
    EXPECT_EQ(r.x * 2 + r.width, 220);  // centred
    last_width = r.width;
    rows += r.height;
  }
  EXPECT_EQ(rows, 22);
  // Row 0 lies 21.5 above the corner's centre: the outline is at 22 - sqrt(22² - 21.5²) ≈ 17.3.
  EXPECT_EQ(big.front().x, 17);

  Rig r;
  auto drawn = [&] { return r.windows->window("mini")->drawn; };
  auto sends = [&] {
    int n = 0;
    for (const auto& c : r.windows->calls()) n += c.starts_with("set_drawn_rects");
    return n;
  };
  // Without `drawn` the hit areas are what is drawn; with it, it says (the menu's backdrop
  // takes clicks but draws nothing).
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[132,168,96,104]]})"), "null");
  EXPECT_EQ(drawn(), (std::vector<LogicalRect>{{132, 168, 96, 104}}));
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[0,0,360,280],[132,168,96,104]],"drawn":[[132,168,96,104]]})"),
            "null");
  EXPECT_EQ(sends(), 1);  // the page repeats its areas every 120 ms: the window hears changes only
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[[0,0,360,280]],"drawn":[[70,100,220,68],[132,168,96,104]]})"),
            "null");
  EXPECT_EQ(drawn(), (std::vector<LogicalRect>{{70, 100, 220, 68}, {132, 168, 96, 104}}));
  EXPECT_EQ(sends(), 2);
  // A fifth number rounds the corners; a negative one or a sixth is refused.
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[],"drawn":[[0,0,10,4,2]]})"), "null");
  EXPECT_EQ(drawn(), (std::vector<LogicalRect>{{1, 0, 8, 1}, {0, 1, 10, 1}, {0, 2, 10, 1}, {1, 3, 8, 1}}));
  for (const char* bad : {R"([[0,0,10,4,-1]])", R"([[0,0,10,4,2,2]])", R"([[0,0,10]])"}) {
    EXPECT_FALSE(read_drawn_areas(bad)) << bad;
  }
  EXPECT_FALSE(read_hit_rects("[[0,0,10,4,2]]"));
  EXPECT_EQ(sends(), 3);

  // A failed change is sent again with the next message.
  r.windows->fail("set_drawn_rects", "BadWindow");
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[],"drawn":[]})"), "null");
  r.windows->stop_failing("set_drawn_rects");
  EXPECT_EQ(r.call("set_pet_hit_rects", R"({"rects":[],"drawn":[]})"), "null");
  EXPECT_EQ(drawn(), std::vector<LogicalRect>{});
  EXPECT_EQ(sends(), 5);
}

TEST(PetWindowSetup, PlacesShowsOrKeepsHidden) {
  {
    Rig r;
    setup_pet_window(r.app);
    auto w = r.windows->window("mini");
    EXPECT_EQ(std::tuple(w->x, w->y, w->width, w->height, w->visible), std::tuple(1100, 340, 360, 280, true));
    EXPECT_FALSE(w->chrome.decorated || w->chrome.resizable);
    EXPECT_TRUE(w->chrome.keep_above && w->chrome.skip_taskbar);
  }
  {
    Rig r;
    ASSERT_TRUE(save_pet_position_file(r.app.data_dir(), {200.4, -150.6}));
    ASSERT_TRUE(save_pet_settings_file(r.app.data_dir(), {"compact", true, true, true}));
    r.windows->fail("set_chrome", "ignored");
    setup_pet_window(r.app);
    auto w = r.windows->window("mini");
    EXPECT_EQ(std::tuple(w->x, w->y, w->visible), std::tuple(200, -151, false));
  }
  Rig none(false);
  setup_pet_window(none.app);
  EXPECT_TRUE(none.windows->calls().empty());
}

TEST(PetCursor, GlobalPositionInMiniLogicalPixels) {
  Rig r;
  r.windows->scale = 2;
  r.windows->cursor = PhysicalPoint{601, 800};
  EXPECT_EQ(r.call("get_global_mouse_position"), R"({"x":300.5,"y":400.0})");
  r.windows->fail("scale_factor", "no");
  EXPECT_EQ(r.call("get_global_mouse_position"), R"({"x":601.0,"y":800.0})");
  r.windows->cursor.reset();
  EXPECT_EQ(r.call("get_global_mouse_position"), "error: the cursor is not on this screen");
  EXPECT_EQ(r.call("pet_relinquish_focus"), "null");

  test::AppRig headless;
  app::CommandBridge bridge{headless.app, program::command_table()};
  auto reply = app::call_command(bridge, "get_global_mouse_position", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "cannot read the cursor position: there is no display");
}

}  // namespace
