#include <gtest/gtest.h>

#include "tmux/tmux_picker.h"

using namespace nimbet::tmux;

namespace {

const std::string kRule12 = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
const std::string kRule10 = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

}  // namespace

TEST(ParsePickerOptions, Table) {
  struct Case {
    const char* name;
    std::string text;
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
      {"the first marker line is the cursor", "\u276F 1. a\n> 2. b\n", {{{1, "a", "", false}, {2, "b", "", false}}, 1, 0}},
      {"inner blanks collapse", "\u276F 1.  Opus\t 4 \n", {{{1, "Opus 4", "", false}}, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_picker_options(c.text), c.menu) << c.name;
}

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
