/*
 * Feeds captured or invented terminal text to two readers and compares what they extract.
 * parse_picker_options finds a numbered menu around a cursor marker and returns its options with
 * the cursor, while read_input_line returns what stands in the prompt box between two horizontal
 * rules. Both take plain text, so no tmux server or bridge is involved. The rules for where a menu
 * starts and ends are spread over the table rows, and a real permission menu at two widths then
 * tests them together.
 */
#include <gtest/gtest.h>

#include "tmux/tmux_picker.h"

using namespace nimbet::tmux;

namespace nimbet::tmux {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of PickerMenu and not in the unnamed one below. Without it a failed comparison would not show
// the options readably.
void PrintTo(const PickerMenu& m, std::ostream* os) {
  *os << "cursor " << (m.cursor ? std::to_string(*m.cursor) : "none") << " at row "
      << (m.cursor_row ? std::to_string(*m.cursor_row) : "none") << ":";
  for (const auto& o : m.options) {
    *os << " {" << o.index << ", \"" << o.label << "\", \"" << o.description << "\"" << (o.current ? ", current" : "")
        << "}";
  }
}
}  // namespace nimbet::tmux

namespace {

// Long enough to count as an edge of the prompt box, while the ten-character line below is not.
// The tests leave open on which side of the limit eleven falls.
const std::string kRule12 = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
const std::string kRule10 = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

}  // namespace

TEST(ParsePickerOptions, Table) {
  struct Case {
    const char* name;
    std::string text;
    // Options come first, then the number shown at the cursor, then its zero-based position in the
    // list. The two differ when numbering has gaps: with options 1 and 3 and the marker on 3, the
    // cursor is 3 and the row is 1. With no marker line the menu is empty and both are unset.
    PickerMenu menu;
  } cases[] = {
      {"the model menu",
       "  1. Opus 4  Most capable\n\u276F 2. Sonnet \u2714  Default\n  3. Haiku\n\n  4. Other\n",
       {{{1, "Opus 4", "Most capable", false}, {2, "Sonnet", "Default", true}, {3, "Haiku", "", false}}, 2, 1}},
      {"no marker line", "  1. One\n  2. Two\n", {}},
      {"not numbered options", "  1) x\n  a. x\n  2147483648. x\n\u276F 5. ok\n  -1. x\n", {{{5, "ok", "", false}}, 5, 0}},
      {"ascii marker", "  1. No\n> 3. Yes\n", {{{1, "No", "", false}, {3, "Yes", "", false}}, 3, 1}},
      {"marker glued to the number", "\u276F2. x\n", {{{2, "x", "", false}}, 2, 0}},
      {"other markers", "\u203A 1. a\n  2. b\n", {{{1, "a", "", false}, {2, "b", "", false}}, 1, 0}},
      {"triangle marker", "  1. a\n\u25B6 2. b", {{{1, "a", "", false}, {2, "b", "", false}}, 2, 1}},
      {"(current) in the text", "\u276F 1. Auto (current)  mode\n  2. Plan\n",
       {{{1, "Auto", "mode", true}, {2, "Plan", "", false}}, 1, 0}},
      {"CR LF lines, an earlier numbered line joins the run",
       "see step\r\n  9. earlier\r\n\u276F 1. a\r\n  2. b\r\n",
       {{{9, "earlier", "", false}, {1, "a", "", false}, {2, "b", "", false}}, 1, 1}},
      {"the lowest marker line is the cursor", "\u276F 1. a\n> 2. b\n", {{{1, "a", "", false}, {2, "b", "", false}}, 2, 1}},
      {"an echoed numbered prompt above the live menu",
       "> 1. fix the tests\n  2. update docs\n\n  Do you want to proceed?\n  \u276F 1. Yes\n    2. No\n",
       {{{1, "Yes", "", false}, {2, "No", "", false}}, 1, 0}},
      {"wrapped options join their lines, a wrap that starts with digits and a point too",
       "\u276F 1. Yes\n  2. Yes, and don't ask again for node\n     31.0 commands in\n     /w\n  3. No\n\n  4. x\n",
       {{{1, "Yes", "", false}, {2, "Yes, and don't ask again for node 31.0 commands in /w", "", false}, {3, "No", "", false}},
        1,
        0}},
      {"a wrap above the cursor, and of a description",
       "  1. Default  Opus for\n     daily use\n\u276F 2. Sonnet\n  3. Haiku\n",
       {{{1, "Default", "Opus for daily use", false}, {2, "Sonnet", "", false}, {3, "Haiku", "", false}}, 2, 1}},
      {"numbers aligned at their point", "   9. nine\n\u276F 10. ten\n", {{{9, "nine", "", false}, {10, "ten", "", false}}, 10, 1}},
      {"a numbered line at another column ends the menu", "1. earlier\n\u276F 1. a\n  2. b\n", {{{1, "a", "", false}, {2, "b", "", false}}, 1, 0}},
      {"inner blanks collapse", "\u276F 1.  Opus\t 4 \n", {{{1, "Opus 4", "", false}}, 1, 0}},
  };
  // Each option is compared whole. Two spaces part label from description, while a tab mixed with
  // a space collapses to one blank; a check mark or "(current)" sets the flag and is removed from
  // the text. The number 2147483648 is one past the 32-bit signed limit and is not taken as an
  // option.
  for (const auto& c : cases) EXPECT_EQ(parse_picker_options(c.text), c.menu) << c.name;
}

// Claude Code's permission menu as captured from a tmux pane 36 and 56 columns wide: the
// long options wrap under their text, and the prompt echoed above starts with a marker.
TEST(ParsePickerOptions, AWrappedPermissionMenuOfARealAgentTool) {
  // The prompt echoed at the top has the marker but no number, so it cannot be the cursor. Option
  // 2 spans two lines and option 3 three, and the blank line after option 4 keeps the key hints
  // out of its label.
  const std::string narrow =
      "❯ Build the web frontend.\n"
      "\n"
      "  Running the command\n"
      "  ⎿  $ npm run build --prefix\n"
      "     /tmp/demo-app/work/packages/web\n"
      "     -frontend-application --\n"
      "     --mode=production\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "────────────────────────────────────\n"
      " Bash command\n"
      " Run the command\n"
      "\n"
      "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌\n"
      " │ npm run build --prefix /tmp/demo-\n"
      " │ app/work/packages/web-frontend-\n"
      " │ application -- --mode=production\n"
      "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌\n"
      "\n"
      " Do you want to proceed?\n"
      " ❯ 1. Yes\n"
      "   2. Yes, and don’t ask again for:\n"
      "      npm run *\n"
      "   3. Yes, and switch to auto mode\n"
      "      · auto mode handles these\n"
      "      prompts for you\n"
      "   4. No\n"
      "\n"
      " tab to amend · esc to cancel\n";
  // Here option 2 fits on one line, option 3 wraps once, and the marker has moved to the third
  // option.
  const std::string wider =
      "❯ Build the web frontend.\n"
      "\n"
      "● Running the command\n"
      "  ⎿  $ npm run build --prefix /tmp/demo-app/work/package\n"
      "     s/web-frontend-application -- --mode=production\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "────────────────────────────────────────────────────────\n"
      " Bash command\n"
      " Run the command\n"
      "\n"
      "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌\n"
      " │ npm run build --prefix /tmp/demo-app/work/packages/w\n"
      " │ eb-frontend-application -- --mode=production\n"
      "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌\n"
      "\n"
      " Do you want to proceed?\n"
      "   1. Yes\n"
      "   2. Yes, and don’t ask again for: npm run *\n"
      " ❯ 3. Yes, and switch to auto mode · auto mode handles\n"
      "      these prompts for you\n"
      "   4. No\n"
      "\n"
      " esc to cancel\n";
  // One list serves both captures, because the pane width must not change the labels: wrapped
  // pieces are joined with a single space.
  const std::vector<PickerOption> options = {
      {1, "Yes", "", false},
      {2, "Yes, and don\u2019t ask again for: npm run *", "", false},
      {3, "Yes, and switch to auto mode \u00B7 auto mode handles these prompts for you", "", false},
      {4, "No", "", false},
  };
  EXPECT_EQ(parse_picker_options(narrow), (PickerMenu{options, 1, 0}));
  EXPECT_EQ(parse_picker_options(wider), (PickerMenu{options, 3, 2}));
}

// With two rules present, the text between the last two is used, its lines trimmed and joined with
// nothing between them, hence "fix thetests". Without them the last marker line alone counts:
// "first" is passed over, "fix the" is returned, and the line below it is ignored.
TEST(ReadInputLine, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  } cases[] = {
      {"between two rules", kRule12 + "\n\u276F fix the\n  tests\n" + kRule12 + "\n", "fix thetests"},
      {"rules of ten are no rules", kRule10 + "\n\u276F first\n\u276F  fix the  \n  tests\n" + kRule10, "fix the"},
      {"the last two rules", kRule12 + "\n\u276F old\n" + kRule12 + "\n" + kRule12 + "\n\u276F new one\r\n" + kRule12,
       "new one"},
      {"an empty box", kRule12 + "\n\u276F \n" + kRule12, ""},
      {"nothing", "plain output\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_input_line(c.text), c.line) << c.name;
}
