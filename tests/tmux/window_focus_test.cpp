// Choosing, raising and confirming a session's window: the pure choice rules and texts, and
// focus_process_window over the fake window system with a recording sleeper.
#include <gtest/gtest.h>

#include "platform/fake/fake_window_system.h"
#include "tmux/windows_window_focus.h"

using namespace nimbet;
using namespace nimbet::tmux;
using platform::FakeWindowSystem;
using Pids = std::vector<uint32_t>;
using Hints = std::vector<std::string>;
using std::chrono::milliseconds;

namespace {

// The braces fill WindowCandidate in its member order, title, class, pid, owned, while this helper
// takes the pid first. The default class gets no preference as a terminal in the selection rules.
WindowCandidate win(uint32_t pid, std::string title, std::string cls = "XTerm", bool owned = false) {
  return {std::move(title), std::move(cls), pid, owned};
}

// Folds success and failure into one string, so a single column of the table can hold either. The
// number is the position in the candidate list, not a window handle.
std::string choice_text(const Result<WindowChoice>& r) {
  return r ? r->method + " #" + std::to_string(r->index) : "err:" + r.error();
}

}  // namespace

// " Proj " and "proj" become the same text and, standing next to each other, collapse into one.
// "P" is dropped because a single letter would match far too many titles.
TEST(TitleHints, TrimmedLowerCasedLongestFirstWithoutRepeats) {
  EXPECT_EQ(normalize_title_hints({" Proj ", "proj", "P"}), (Hints{"proj"}));
  // The longer hint is the more specific one and has to be tried first: any title with "claude
  // code" also contains "claude".
  EXPECT_EQ(normalize_title_hints({"claude", "claude code"}), (Hints{"claude code", "claude"}));
  // Equal lengths keep their order; only a hint equal to the one right before it goes.
  EXPECT_EQ(normalize_title_hints({"ab", "cd", "AB"}), (Hints{"ab", "cd", "ab"}));
  // Full lower-casing: U+0130 becomes "i" and a combining dot (3 bytes), so it is kept.
  EXPECT_EQ(normalize_title_hints({"İ", "ÄÖ"}), (Hints{"äö", "i\u0307"}));
  EXPECT_EQ(normalize_title_hints({" ", "x", ""}), Hints{});
}

// The rules run from strict to loose: pid together with a title hint, pid alone, title hint alone.
// A rule decides only when it leaves exactly one window; with several it adds a note and the next
// rule gets its turn. If none decides, the notes are joined into the error, or the text is "no
// matching window" when there are none. Among several pid windows, a single terminal-class window
// or a single unowned one settles the choice.
TEST(SelectFocusWindow, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    Pids pids;
    // Passed in raw: the row with "PROJ" expects "proj" in the result, so the selection normalises
    // the hints itself.
    Hints hints;
    std::string want;
  } cases[] = {
      {"pid and hint", {win(7, "proj - bash"), win(7, "Settings")}, {7}, {"proj"}, "pid + title hint \"proj\" #0"},
      {"longest hint first",
       {win(7, "Claude"), win(7, "Claude Code")},
       {7},
       {"claude", "claude code"},
       "pid + title hint \"claude code\" #1"},
      {"terminal class wins among pid windows",
       {win(7, "a"), win(8, "b", "cascadia_hosting_window_class"), win(7, "c")},
       {7, 8},
       {"zz"},
       "pid match #1"},
      {"unowned wins among pid windows",
       {win(7, "dialog", "X", true), win(7, "main"), win(7, "dialog 2", "X", true)},
       {7},
       {},
       "pid match #1"},
      {"two terminals stay ambiguous",
       {win(7, "one", "CASCADIA_HOSTING_WINDOW_CLASS"), win(7, "two", "CASCADIA_HOSTING_WINDOW_CLASS")},
       {7},
       {"zz"},
       "err:ambiguous focus target: pid matched 2 usable windows"},
      {"hint alone, any pid", {win(9, "my proj"), win(10, "other")}, {7}, {"PROJ"}, "title hint \"proj\" #0"},
      {"notes joined",
       {win(7, "proj a"), win(7, "proj b"), win(9, "proj c")},
       {7},
       {"proj"},
       "err:ambiguous focus target: pid + title hint \"proj\" matched 2 windows; pid matched 2 usable windows; "
       "title hint \"proj\" matched 3 windows"},
      {"pid 0 matches nothing", {win(7, "a")}, {0}, {}, "err:no matching window"},
      {"nothing", {}, {7}, {"proj"}, "err:no matching window"},
  };
  // The case name is printed on failure, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(choice_text(select_focus_window(c.candidates, c.pids, c.hints)), c.want) << c.name;
}

TEST(FocusTexts, ErrorTextAndCharacterCuts) {
  std::vector<WindowCandidate> many;
  // Thirteen windows with the pids 100 to 112, one more than the error text describes.
  for (uint32_t i = 0; i < 13; ++i) many.push_back(win(100 + i, "w" + std::to_string(i)));
  // Five characters over the limit of 80, so the text shows 80 of them followed by "...".
  many[0].title = std::string(85, 'x');
  many[1].owned = true;
  const std::string text = focus_error_text("no matching window", {412, 9980}, {"proj", "Claude \"Code\""}, many);
  EXPECT_TRUE(text.starts_with("no matching window for pids=[412, 9980] hints=[\"proj\", \"Claude \\\"Code\\\"\"] "
                               "among 13 candidates: pid=100 class=XTerm owned=false title=" +
                               std::string(80, 'x') + "...; pid=101 class=XTerm owned=true title=w1; "))
      << text;
  // The count still says 13, but the descriptions end with the twelfth window, pid 100 + 11 = 111.
  EXPECT_TRUE(text.ends_with("pid=111 class=XTerm owned=false title=w11")) << text;  // 12 described

  // With no candidates the text still ends in ": ", with nothing after it.
  EXPECT_EQ(focus_error_text("e", {}, {}, {}), "e for pids=[] hints=[] among 0 candidates: ");
  EXPECT_EQ(truncate_chars("äöü", 3), "äöü");
  // The limit counts characters, not bytes: "äöü" has 6 bytes and fits a limit of 3. The dots are
  // added only when something was cut, so they can make the result longer than the limit.
  EXPECT_EQ(truncate_chars("äöüß", 3), "äöü...");
  EXPECT_EQ(truncate_chars("", 0), "");
}

namespace {

// The fake window system and the cache live as long as this object, so calls within one test build
// on each other and their order matters.
struct Windows {
  FakeWindowSystem ws;
  FocusWindowCache cache;
  std::vector<milliseconds> sleeps;
  // Records the requested pauses instead of waiting. The lambda holds this, so an object of this
  // type must not be copied or moved.
  Sleeper sleep = [this](milliseconds d) { sleeps.push_back(d); };

  void add(int64_t h, uint32_t pid, std::string title, bool minimized = false) {
    ws.add({.handle = h, .details = {.title = std::move(title), .class_name = "XTerm", .owner_pid = pid},
            .minimized = minimized});
  }
  // The key names the cache entry, and session is the window handle known for the session, if
  // there is one. The pids and hints matter when neither of these gives a usable window.
  Result<WindowFocusResult> focus(std::optional<std::string> key, std::optional<int64_t> session, Pids pids,
                                  Hints hints = {}) {
    return focus_process_window(ws, cache, sleep, key, session, pids, hints);
  }
};

std::string detail(const Result<WindowFocusResult>& r) { return r ? r->detail : "err:" + r.error(); }

}  // namespace

// Three sources are tried in turn: the session's own window, the window cached under the key, then
// the selection by pid and title. Each step below relies on the cache and window list left by the
// steps before it.
TEST(FocusProcessWindow, SessionWindowThenCacheThenSelection) {
  Windows w;
  // Fits both the pid and the hint used below, so the selection would pick this window; a result
  // with hwnd=6 therefore proves that an earlier source was used.
  w.add(5, 70, "proj - bash");
  w.add(6, 71, "other");
  w.add(7, 0, "no owner");  // not a candidate

  // The session window wins even though the pids name another window.
  EXPECT_EQ(detail(w.focus("claude|S", 6, {70}, {"proj"})), "session-hwnd; hwnd=6; foreground_confirmed=true");
  // No session window this time: 6 comes from the cache, where the confirmed focus before it
  // stored it under the same key.
  auto r = w.focus("claude|S", std::nullopt, {70}, {"proj"});
  EXPECT_EQ(detail(r), "cached-window; hwnd=6; foreground_confirmed=true");
  // The pid reported is that of the raised window, not the 70 that was asked for.
  EXPECT_EQ(r->pid, 71u);
  // A session window that is not listed (or not positive) does not count.
  EXPECT_EQ(detail(w.focus("k2", 99, {70}, {"proj"})), "pid + title hint \"proj\"; hwnd=5; foreground_confirmed=true");
  // A handle of 0 is passed over like an unlisted one. Without hints the single window of pid 70
  // decides.
  EXPECT_EQ(detail(w.focus("k3", 0, {70})), "pid match; hwnd=5; foreground_confirmed=true");

  // A cached window that left the list stays cached and is used again once it is back.
  w.ws.change(6, [](auto& x) { x.listed = false; });
  // Window 6 is not listed, so the selection takes 5.
  EXPECT_EQ(detail(w.focus("claude|S", std::nullopt, {70})), "pid match; hwnd=5; foreground_confirmed=true");
  EXPECT_EQ(w.cache.get("claude|S"), 5);  // the confirmed focus replaced it
  // Puts 6 back by hand, because the focus above stored 5 under this key.
  w.cache.put("claude|S", 6);
  w.ws.change(6, [](auto& x) { x.listed = true; });
  EXPECT_EQ(detail(w.focus("claude|S", std::nullopt, {70})), "cached-window; hwnd=6; foreground_confirmed=true");

  // A listed window that can no longer be a candidate leaves the cache.
  w.ws.change(6, [](auto& x) { x.details.title = "   "; });
  w.cache.put("claude|S", 6);
  // Window 6 is still listed, but a blank title rules it out as a candidate, so neither the cache
  // nor pid 71 can lead to it and pid 70 decides.
  EXPECT_EQ(detail(w.focus("claude|S", std::nullopt, {71, 70})), "pid match; hwnd=5; foreground_confirmed=true");
  // Clears the entry left by the last confirmed focus, so that the next focus has to select again
  // and the check for an empty cache means something.
  w.cache.erase("claude|S");
  w.ws.set_activation_takes_effect(false);
  // Another window stays active and activation has no effect, so the focus of 6 is carried out but
  // cannot be confirmed.
  w.ws.set_active(1);
  w.ws.change(6, [](auto& x) { x.details.title = "back"; });
  EXPECT_EQ(detail(w.focus("claude|S", std::nullopt, {71})), "pid match; hwnd=6; foreground_confirmed=false");
  EXPECT_FALSE(w.cache.get("claude|S"));  // only a confirmed focus is cached

  // The window with pid 0 is missing from the count and from the descriptions, so the text speaks
  // of 2 candidates and not 3.
  EXPECT_EQ(detail(w.focus("", std::nullopt, {9})),
            "err:no matching window for pids=[9] hints=[] among 2 candidates: pid=70 class=XTerm owned=false "
            "title=proj - bash; pid=71 class=XTerm owned=false title=back");
}

// Covers the steps after the choice: restoring a minimized window, raising it, then checking
// repeatedly whether it has become the active one.
TEST(FocusProcessWindow, RestoreRaiseRefusalAndConfirmation) {
  Windows w;
  w.add(5, 70, "proj", /*minimized=*/true);
  // The first check reads no active window and the second reads 9; after that the script is used
  // up and the third reads 5, the window just activated.
  w.ws.script_active({std::nullopt, 9});
  auto r = w.focus("k", std::nullopt, {70});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->confirmed);
  // Restoring comes before activating, and happens here because the window was added as minimized.
  EXPECT_EQ(w.ws.calls(), (std::vector<std::string>{"restore 5", "activate 5"}));
  EXPECT_EQ(w.sleeps, (std::vector<milliseconds>{milliseconds(25), milliseconds(25)}));  // confirmed at the third check
  EXPECT_FALSE(w.ws.is_minimized(5));

  // Never active: six checks, 150 ms of sleep, no error.
  w.sleeps.clear();
  w.ws.set_activation_takes_effect(false);
  w.ws.set_active(1);
  // The counter also holds the reads of the first focus, so the number of checks is taken as a
  // difference.
  const int reads = w.ws.active_reads();
  r = w.focus("k2", std::nullopt, {70});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->confirmed);
  EXPECT_EQ(w.ws.active_reads() - reads, 6);
  // A pause follows each failed check, the last one included: six checks give 6 x 25 = 150 ms.
  // Above, two failed checks gave two pauses.
  EXPECT_EQ(w.sleeps, std::vector<milliseconds>(6, milliseconds(25)));

  // Refused: the title cut to 120 characters.
  std::string title;
  // "é" takes two bytes in UTF-8, so the 120 characters that are kept are the first 240 bytes of
  // the title.
  for (int i = 0; i < 130; ++i) title += "é";
  w.add(8, 80, title);
  w.ws.refuse_activate("the window manager does not support _NET_ACTIVE_WINDOW");
  EXPECT_EQ(detail(w.focus("k3", std::nullopt, {80})),
            "err:the window manager did not activate the window of pid=80 title=" + title.substr(0, 240) +
                "...: the window manager does not support _NET_ACTIVE_WINDOW");

  // Key "k" still has window 5 in the cache from the confirmed focus at the start, yet the call
  // fails: the window list is needed before a cached handle may be used.
  w.ws.fail_list("no X display");
  EXPECT_EQ(detail(w.focus("k", std::nullopt, {70})), "err:listing the X11 windows: no X display");
}
