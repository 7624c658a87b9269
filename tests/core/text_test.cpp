/*
 * Pins down the text helpers on input where bytes and characters differ, then the JSON writers
 * built for the same kind of text. Each check is a direct call with a literal result, so the cases
 * can be read and changed independently.
 */
#include <gtest/gtest.h>

#include "core/json_write.h"
#include "core/text.h"

using namespace nimbet;

// Lengths count code points, not bytes: "hé" is two characters but three bytes. A limit beyond the
// end returns the whole text, and the ellipsis is added only when something was cut, on top of the
// limit.
TEST(Text, CharacterCutsNeverSplitCharacters) {
  EXPECT_EQ(text::take_chars("héllo", 2), "hé");
  EXPECT_EQ(text::take_chars("日本語", 0), "");
  EXPECT_EQ(text::take_chars("日本語", 5), "日本語");
  EXPECT_EQ(text::cut_with_ellipsis("abcdef", 3), "abc…");
  EXPECT_EQ(text::cut_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(text::char_count("日本語x"), 4u);
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(text::trim("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_EQ(text::trim_start("  x "), "x ");
  EXPECT_EQ(text::trim_end("  x \u2029"), "  x");
  EXPECT_TRUE(text::is_blank(" \u2003 "));
  EXPECT_FALSE(text::is_blank(" . "));
}

TEST(Text, LossyDecodingReplacesInvalidBytes) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb" would
  // be read as one escape.
  EXPECT_EQ(text::lossy("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(text::lossy("\xE6\x97"), "\uFFFD");  // truncated sequence: one replacement
  EXPECT_EQ(text::lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // ED can't be followed by A0 in valid UTF-8, so each of the three bytes is replaced by itself,
  // while E6 97 above is a valid beginning and counts as one.
  EXPECT_EQ(text::lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
  EXPECT_TRUE(utf8::is_valid("日本"));
  // C0 80 is an overlong encoding of NUL, which UTF-8 forbids.
  EXPECT_FALSE(utf8::is_valid("\xC0\x80"));
  // A bad or good sequence after runs of ASCII that end on and off an eight-byte boundary.
  for (std::size_t run : {0, 1, 7, 8, 9, 15, 16, 17}) {
    const std::string ascii(run, 'a');
    EXPECT_FALSE(utf8::is_valid(ascii + "\xFF" + "aaaaaaaa")) << run;
    EXPECT_FALSE(utf8::is_valid(ascii + "\xE6\x97")) << run;
    EXPECT_TRUE(utf8::is_valid(ascii + "\u65e5" + ascii + "\U0001F600")) << run;
  }
}

TEST(Text, Fnv1aVectors) {
  // With no input the hash stays at the 64-bit FNV offset basis.
  EXPECT_EQ(text::fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(text::fnv1a_hex("a"), "af63dc4c8601ec8c");
}

TEST(Text, DebugForms) {
  EXPECT_EQ(text::debug_opt(std::nullopt), "None");
  // The value holds one backslash and the debug form doubles it; the remaining backslashes belong
  // to the C++ literal.
  EXPECT_EQ(text::debug_opt(std::string("C:\\x")), "Some(\"C:\\\\x\")");
  EXPECT_EQ(text::debug_opt(std::string("a\"b\n")), "Some(\"a\\\"b\\n\")");
  EXPECT_EQ(text::debug_opt_num(std::optional<uint32_t>(123)), "Some(123)");
}

TEST(JsonWrite, CompactSortedPrettyAndOrdered) {
  nlohmann::json j = {{"b", 1}, {"a", "日"}, {"c", nlohmann::json::object()}, {"d", nlohmann::json::array()}};
  EXPECT_EQ(json::compact(j), R"({"a":"日","b":1,"c":{},"d":[]})");
  EXPECT_EQ(json::pretty(j), "{\n  \"a\": \"日\",\n  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}");
  // ordered_json keeps insertion order, whereas the plain json object above comes out sorted by
  // key. The writer has to preserve whichever order it is given.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(json::compact(o), R"({"z":1,"a":2})");
  // The library's default dump throws on invalid UTF-8; compact must substitute U+FFFD instead.
  EXPECT_EQ(json::compact(nlohmann::json("a\xFFz")), "\"a\uFFFDz\"");
}
