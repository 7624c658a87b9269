/*
 * Exercises the helpers around an envelope: cutting it into chunks and joining them again, raw
 * deflate, reading and rewriting state payloads, and building protobuf replies. Splitting and
 * joining share one format, an index byte, a count byte and then data, and the assembler keeps
 * what it has collected from call to call. The payload readers accept text that may not be JSON
 * and answer with a missing value or a default. Keyframe facts come from the text or from the
 * built value, and both ways must agree.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "ble/test_bytes.h"
#include "proto/tandri.pb.h"
#include "wire/envelope.h"
#include "wire/link_chunks.h"
#include "wire/replies.h"
#include "wire/state_payload.h"

using namespace nimbet;
using namespace nimbet::wire;
using test::hex;
using test::repeat;
using Bytes = std::vector<uint8_t>;

namespace {

// The values wrap to 0 after 255. Neighbouring bytes always differ, so a lost or swapped piece
// shows up when the data is compared.
Bytes counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

// Does not check index against count, so the tests can also build chunks that break the format,
// such as index 5 of 4 or a count of 0.
Bytes chunk(uint8_t index, uint8_t count, const Bytes& data) {
  Bytes c(2 + data.size());
  c[0] = index;
  c[1] = count;
  std::copy(data.begin(), data.end(), c.begin() + 2);
  return c;
}

// The fixed seed gives the same bytes on every run, since the standard defines the output of
// mt19937. Random bytes hardly compress, which the deflate test needs.
std::string noisy(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

TEST(SplitChunks, SizesAtTheEdges) {
  struct Case {
    std::size_t envelope;
    uint16_t max_write;
    // The header takes two bytes of max_write: 509 leaves 507 for data, so 508 bytes are cut into
    // 507 and 1. Limits of 2, 1 and 0 still carry one data byte per chunk, or splitting would
    // never advance. An empty envelope still gives one chunk, so that the receiver sees it.
    std::vector<std::size_t> data_sizes;
  } cases[] = {
      {507, 509, {507}}, {508, 509, {507, 1}}, {2, 509, {2}}, {0, 509, {0}},
      {3, 2, {1, 1, 1}}, {2, 1, {1, 1}},       {2, 0, {1, 1}}, {5, 4, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.envelope << " bytes at " << c.max_write);
    const Bytes env = counting(c.envelope);
    auto chunks = split_chunks(env, c.max_write);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), c.data_sizes.size());
    Bytes joined;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& ch = (*chunks)[i];
      EXPECT_EQ(ch[0], i);
      EXPECT_EQ(ch[1], chunks->size());
      EXPECT_EQ(ch.size() - 2, c.data_sizes[i]);
      joined.insert(joined.end(), ch.begin() + 2, ch.end());
    }
    EXPECT_EQ(joined, env);
  }
  // Index 00, count 01, then the two envelope bytes 06 00 unchanged.
  EXPECT_EQ(hex((*split_chunks(Bytes{0x06, 0x00}, 509))[0]), "00010600");
}

TEST(SplitChunks, MoreThan255ChunksIsRefused) {
  // The count has to fit in one byte. At 509 the most is 255 * 507 = 129285 bytes; one byte more
  // would need a 256th chunk and gives an error that names the size.
  EXPECT_TRUE(split_chunks(repeat(1, 255 * 507), 509));
  auto r = split_chunks(repeat(1, 255 * 507 + 1), 509);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "envelope too large: 129286 bytes");
}

TEST(ReassembleChunk, ArrivalOrderTable) {
  // B2 differs from B so that a second copy of the same slot can be told from the first.
  const Bytes A{0xA}, B{0xB}, B2{0xB2}, C{0xC}, D{0xD}, X{0x58};
  struct Step {
    Bytes chunk;
    // Empty while the envelope is incomplete. An optional holding zero bytes is a different
    // result: a complete envelope that happens to be empty.
    std::optional<Bytes> result;
  };
  // In the changed count case, the chunks of 4 drop the A collected under a count of 2. Indexes 1,
  // 2 and 3 then fill three slots, but the late index 0 starts over, so nothing completes. The
  // sender must therefore send index 0 first; the rest may come in any order.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"single", {{chunk(0, 1, D), D}}},
      {"index 0 restarts", {{chunk(1, 2, B), {}}, {chunk(0, 2, A), {}}, {chunk(1, 2, C), Bytes{0xA, 0xC}}}},
      {"any order after the first", {{chunk(0, 3, A), {}}, {chunk(2, 3, C), {}}, {chunk(1, 3, B), Bytes{0xA, 0xB, 0xC}}}},
      {"new count drops, index beyond ignored",
       {{chunk(0, 2, A), {}}, {chunk(5, 4, X), {}}, {chunk(1, 4, B), {}}, {chunk(2, 4, C), {}}, {chunk(3, 4, D), {}},
        {chunk(0, 4, A), {}}}},
      {"first copy stays", {{chunk(0, 3, A), {}}, {chunk(1, 3, B), {}}, {chunk(1, 3, B2), {}}, {chunk(2, 3, C), Bytes{0xA, 0xB, 0xC}}}},
      {"too short and count 0 ignored", {{Bytes{0}, {}}, {chunk(0, 0, A), {}}, {chunk(0, 1, D), D}}},
      {"empty envelope", {{chunk(0, 1, {}), Bytes{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One assembler per case, because its state runs through the steps and would leak into the
    // next case.
    ChunkAssembler a;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(reassemble_chunk(a, c.steps[i].chunk), c.steps[i].result) << "step " << i;
    }
  }
}

TEST(ReassembleChunk, JoinsWhatSplitChunksCut) {
  // At 182 each chunk carries 180 bytes, so 2000 bytes make eleven full chunks and a twelfth of
  // 20.
  const Bytes env = counting(2000);
  ChunkAssembler a;
  std::optional<Bytes> out;
  const auto chunks = split_chunks(env, 182);
  // Each call overwrites out, so the envelope must be completed by the last chunk and not earlier.
  for (const auto& c : *chunks) out = reassemble_chunk(a, c);
  EXPECT_EQ(out, env);
  EXPECT_EQ(a.count, 0);  // reset after a whole envelope
}

TEST(Deflate, OnlyAbove128BytesAndOnlyWhenShorter) {
  EXPECT_FALSE(deflate_if_smaller(std::string(128, 'a'), true));
  auto packed = deflate_if_smaller(std::string(129, 'a'), true);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 129u);
  EXPECT_EQ(raw_inflate(*packed), std::string(129, 'a'));
  // The second argument switches compression on; with false even well compressible text is
  // refused.
  EXPECT_FALSE(deflate_if_smaller(std::string(129, 'a'), false));
  EXPECT_FALSE(deflate_if_smaller(noisy(129), true));  // not shorter
  // Raw: no zlib header (0x78 ..) in front.
  EXPECT_NE(static_cast<uint8_t>((*raw_deflate(std::string(500, 'z')))[0]), 0x78);
  // 0x01 opens a final stored block whose length field needs four bytes, but one follows, so
  // inflating gives an empty result.
  EXPECT_FALSE(raw_inflate("\x01\x02"));
}

TEST(StatePayload, PushClass) {
  struct Case {
    const char* payload;
    // approval gives 1 even with a null prompt, and a prompt gives 1 even when the state is done
    // or idle. Without one, done is 2 and error is 3. Other states, wrong types and text that is
    // not a JSON object give 0.
    int cls;
  } cases[] = {
      {R"({"state":"done","prompt":{"id":"p"}})", 1}, {R"({"state":"approval","prompt":null})", 1},
      {R"({"state":"done"})", 2},                     {R"({"state":"error"})", 3},
      {R"({"state":"working"})", 0},                  {"{}", 0},
      {"not json", 0},                                {R"({"state":5})", 0},
      {R"({"state":"idle","prompt":"x"})", 1},        {"[1]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(push_class_of_state(c.payload), c.cls) << c.payload;
}

TEST(StatePayload, MembersCountOnlyWithTheirJsonType) {
  // The newline that ends a payload does not disturb the parse.
  EXPECT_EQ(payload_session_id(R"({"session_id":"s"})" "\n"), "s");
  EXPECT_EQ(payload_session_id(R"({"session_id":5})"), std::nullopt);
  EXPECT_EQ(payload_session_id(R"({"session_id":null})"), std::nullopt);
  EXPECT_EQ(payload_session_id(R"(["session_id","s"])"), std::nullopt);
  EXPECT_EQ(payload_state(R"({"state":"idle"})"), "idle");
  EXPECT_EQ(payload_state(R"({"state":1})"), std::nullopt);
  EXPECT_TRUE(payload_is_secondary(R"({"secondary":true})"));
  EXPECT_FALSE(payload_is_secondary(R"({"secondary":"true"})"));
  EXPECT_FALSE(payload_is_secondary(R"({"secondary":1})"));
  EXPECT_FALSE(payload_is_secondary("{"));
  EXPECT_EQ(payload_state("{\"state\":\"\xff\"}"), std::nullopt);  // not UTF-8: not JSON
}

TEST(StatePayload, Rewrites) {
  // The payload is parsed and written anew, so members come out sorted, the spacing goes and a
  // newline is added.
  EXPECT_EQ(state_secondary_flag(R"({"z":1,"b":2,"secondary":true})", false), "{\"b\":2,\"secondary\":false,\"z\":1}\n");
  // An array cannot take the flag but is still JSON, so it is written compactly with a newline.
  // Text that does not parse comes back untouched, with no newline added.
  EXPECT_EQ(state_secondary_flag("[3, 1]", true), "[3,1]\n");
  EXPECT_EQ(state_secondary_flag("nope", true), "nope");
  // The three members are set to null whether they were absent or held text, as "hi" and "t" show
  // in the next case.
  EXPECT_EQ(state_transcript_fields(R"({"state":"x"})"),
            "{\"last_user_message\":null,\"state\":\"x\",\"transcript_message_role\":null,"
            "\"transcript_message_text\":null}\n");
  EXPECT_EQ(state_transcript_fields(R"({"last_user_message":"hi","transcript_message_text":"t"})"),
            "{\"last_user_message\":null,\"transcript_message_role\":null,\"transcript_message_text\":null}\n");
  EXPECT_EQ(state_transcript_fields("nope\n"), "nope\n");
}

TEST(StatePayload, FingerprintIgnoresVolatileMembersAndOrder) {
  // The fingerprint decides whether two keyframes count as the same. Members such as ts, cmd or
  // turn_id may change without altering it; state and the transcript text may not.
  const uint64_t base = keyframe_fingerprint(R"({"session_id":"s","state":"working","transcript_message_text":"a"})");
  for (const char* same : {R"({"transcript_message_text":"a","state":"working","session_id":"s"})",
                           R"({"session_id":"s","state":"working","transcript_message_text":"a","ts":9,"cmd":"x",)"
                           R"("msg":"m","msg_kind":"k","src_abbr":"CC","turn_start":true,"turn_id":"t","pending_approvals":3})"}) {
    EXPECT_EQ(keyframe_fingerprint(same), base) << same;
  }
  for (const char* other : {R"({"session_id":"s","state":"idle","transcript_message_text":"a"})",
                            R"({"session_id":"s","state":"working","transcript_message_text":"b"})"}) {
    EXPECT_NE(keyframe_fingerprint(other), base) << other;
  }
  // Not JSON: FNV-1a 64 of the bytes (offset basis for none).
  EXPECT_EQ(keyframe_fingerprint(""), 0xcbf29ce484222325ull);
  // One FNV step: the offset basis xor 0x61, times the 64-bit FNV prime.
  EXPECT_EQ(keyframe_fingerprint("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_NE(keyframe_fingerprint("{x"), keyframe_fingerprint("{y"));
}

TEST(StatePayload, KeyframeFactsAgreeWithTheSingleReaders) {
  for (const char* payload :
       {R"({"session_id":"s","state":"done","secondary":true,"ts":5,"msg":"m"})" "\n",
        R"({"session_id":"s","state":"working","secondary":"true"})", R"({"session_id":7,"state":null})",
        R"(["session_id","s"])", "not json", "", "{\"state\":\"\xff\"}"}) {
    // The combined reader must match the four separate ones on odd input too: wrong types, an
    // array, an empty text and invalid UTF-8.
    const KeyframeFacts f = keyframe_facts(payload);
    EXPECT_EQ(f.session_id, payload_session_id(payload)) << payload;
    EXPECT_EQ(f.state, payload_state(payload)) << payload;
    EXPECT_EQ(f.secondary, payload_is_secondary(payload)) << payload;
    EXPECT_EQ(f.fingerprint, keyframe_fingerprint(payload)) << payload;
  }
}

TEST(StatePayload, KeyframeFactsFromTheBuiltValueAgreeWithTheWrittenText) {
  using nlohmann::json;
  // Numbers that are easy to get wrong between value and text: a fraction, negative zero, a huge
  // exponent and the largest uint64. NaN has no JSON form and is written as null, so the value's
  // fingerprint has to treat it as null as well.
  json doubles = {{"session_id", "d"}, {"x", 0.1}, {"y", -0.0}, {"z", 1e300}, {"n", -7}, {"u", 18446744073709551615u}};
  doubles["nan"] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<json> values = {
      {{"session_id", "s"}, {"state", "working"}, {"ts", 5}, {"msg", "m"}, {"cmd", "ls"}, {"pending_approvals", 2}},
      {{"session_id", "s"}, {"state", "done"}, {"secondary", true}, {"nested", {{"b", {1, 2}}, {"a", nullptr}}}},
      {{"session_id", 7}, {"state", nullptr}, {"secondary", "true"}},
      {{"session_id", "\u4f1a\u8bdd"}, {"text", "emoji \U0001F600 and \"quotes\" \\ \n"}},
      // Invalid UTF-8 only in a volatile member, then in a kept one.
      {{"session_id", "s"}, {"msg", "bad \xff byte"}, {"state", "idle"}},
      {{"session_id", "s\xc3"}, {"state", "bad \xff byte"}},
      doubles,
      json::array({"session_id", "s"}),
      json("text"),
      json::object(),
  };
  for (const json& original : values) {
    // A copy goes into the call, so the last check can compare it with the original and show that
    // its content was left as it was.
    json value = original;
    // With the replace handler invalid UTF-8 is written as U+FFFD, where the default handler would
    // throw. The facts taken from the value must match this replaced text, for example in the
    // session id "s\xc3".
    const std::string text = original.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const KeyframeFacts from_text = keyframe_facts(text);
    const KeyframeFacts from_value = keyframe_facts(value, text);
    EXPECT_EQ(from_value.session_id, from_text.session_id) << text;
    EXPECT_EQ(from_value.state, from_text.state) << text;
    EXPECT_EQ(from_value.secondary, from_text.secondary) << text;
    EXPECT_EQ(from_value.fingerprint, from_text.fingerprint) << text;
    EXPECT_EQ(value.dump(-1, ' ', false, json::error_handler_t::replace),
              original.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST(Replies, Bytes) {
  auto bytes = [](const std::string& s) { return hex(s); };
  // Field 1 holds "r1" and field 2 the true flag. The missing optionals and the zero kind add no
  // bytes.
  EXPECT_EQ(bytes(build_control_result("r1", true, std::nullopt, std::nullopt, 0)), "0a0272311001");
  // error (3), restored (4), kind (5); present optional texts are written even when empty.
  EXPECT_EQ(bytes(build_control_result("r1", false, "x", "", 7)), "0a0272311a0178220028" "07");
  // The empty command is left out here, so the true flag, field 3 in this message, follows the
  // request id directly.
  EXPECT_EQ(bytes(build_picker_options("r", "", true, {}, std::nullopt, 0)), "0a01721801");

  tandri::TerminalPickerOptions p;
  ASSERT_TRUE(p.ParseFromString(build_picker_options(
      "r", "/model", true, {{1, "Opus", "Most capable", false}, {2, "Sonnet", "Default", true}, {3, "Haiku", "", false}},
      std::nullopt, 0)));
  EXPECT_EQ(p.command(), "/model");
  ASSERT_EQ(p.options_size(), 3);
  // Repeated fields count from 0 while the picker numbers start at 1, so options(1) is number 2.
  EXPECT_EQ(p.options(1).number(), 2);
  EXPECT_EQ(p.options(1).label(), "Sonnet");
  EXPECT_EQ(p.options(1).detail(), "Default");
  EXPECT_TRUE(p.options(1).current());
  EXPECT_FALSE(p.options(0).current());
  EXPECT_EQ(p.options(2).label(), "Haiku");

  EXPECT_EQ(bytes(encode_active_pet("p", 0)), "0a0170");
  // 300 is the varint AC 02: the low seven bits 0x2C with the continuation bit, then 2. A zero id
  // writes nothing, as in the check before.
  EXPECT_EQ(bytes(encode_active_pet("p", 300)), "0a017010ac02");
}
