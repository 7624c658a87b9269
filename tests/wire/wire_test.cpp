/*
 * Pins down the wire formats in both directions: JSON messages from the phone as BleMessage
 * variants, Commands decoded from protobuf, and state payloads turned into StateFrames and
 * encoded. The tests are mostly tables of an input and its expected result, with protobuf bytes
 * written as spaced hex. Small helpers convert between hex, bytes, protobuf text and messages. Two
 * golden messages also go through the protoc program, so it has to be on the path when the tests
 * run. The tables set the rules for strictness: what is skipped, what is defaulted and what makes
 * the whole input invalid.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "permission/permission_snapshot.h"
#include "proto/tandri.pb.h"

using namespace nimbet;
using namespace nimbet::wire;

namespace {

// "0A 02 72 31" -> bytes.
std::string bytes(std::string_view hex) {
  std::string out;
  // Splits at whitespace, so the pairs must be separated: "0A02" would be read as one number and
  // cut down to the byte 02. Text that does not start with hex digits makes stoi throw.
  std::istringstream in{std::string(hex)};
  std::string pair;
  while (in >> pair) out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return out;
}

std::string hex(std::string_view b) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  // The unsigned type matters: a negative char would be widened to an int and print as FFFFFFFF
  // instead of FF.
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

// A text that does not parse marks the test as failed and prints the text, but the message is
// still returned as far as it was read, so the remaining rows run.
template <class M>
M from_text(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// What the stock protobuf compiler reads from the bytes, in its text format.
std::string protoc_decode(const std::string& type, const std::string& data) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("nimbet-wire-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before protoc reads it.
  std::ofstream(dir / "in.bin", std::ios::binary) << data;
  // protoc reads the schema from the source tree and not through the generated classes, which
  // makes its answer an independent check. NIMBET_SOURCE_DIR must be a string literal for the
  // pieces to join.
  const std::string cmd = "protoc --decode=" + type + " -I " NIMBET_SOURCE_DIR "/proto " NIMBET_SOURCE_DIR
                          "/proto/tandri.proto < " + (dir / "in.bin").string() + " > " + (dir / "out.txt").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Runs after the output has been copied into memory, and takes both files with the directory.
  std::filesystem::remove_all(dir);
  return out;
}

// Gives table rows a readable form; a missing message shows as "nothing", which no JSON message
// looks like.
std::string show(const std::optional<BleMessage>& m) { return m ? ble_message_to_json(*m) : "nothing"; }

// ---- JSON messages from the phone

TEST(BleMessageRead, ObjectArrayAndNumberRules) {
  // Counted with the object around it, 126 arrays make 127 levels, which are accepted; 127 arrays
  // make 128 and are refused, even though they sit in an ignored member.
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::optional<BleMessage> none;
  struct Row {
    // Must be one whole JSON value: whitespace around it is fine, while a trailing x, a second
    // object, a trailing comma or invalid UTF-8 refuses it.
    std::string input;
    std::optional<BleMessage> want;
  };
  // Range edges come in pairs: limit takes 4294967295 and refuses 4294967296. 1e3 is refused
  // although it equals 1000, because an exponent makes it a floating-point literal. The array form
  // is stricter than the object form: hello_ack needs four elements, with null in the place of a
  // missing account id.
  const std::vector<Row> rows = {
      {R"({"type":"hs_error","reason":"r","v":2})", HsError{"r"}},
      {R"({"reason":"r","v":2,"type":"hs_error"})", HsError{"r"}},
      {"{\"type\":\"hs_error\",\"reason\":\"r\",\"v\":2}\n", HsError{"r"}},
      {"{\"reason\":\"r\",\"v\":2,\"type\":\"hs_error\"}\n", HsError{"r"}},
      {" \t{\"type\" : \"hs_error\" , \"reason\" : \"r\"}\r\n ", HsError{"r"}},
      {R"({"\u0074ype":"hs_error","reason":"r"})", HsError{"r"}},
      {R"({"type":"hs_error","reason":"a\"\\\n\u00e9\ud83d\ude00"})", HsError{"a\"\\\n\xC3\xA9\xF0\x9F\x98\x80"}},
      {R"({"type":"hello_ack","mac":"m","nonce":"n"})", HelloAck{"m", "n", std::nullopt}},
      {R"({"type":"hello_ack","mac":"m","nonce":"n","account_id":null})", HelloAck{"m", "n", std::nullopt}},
      {R"({"type":"pair","account_id":"acc","mac":"m","nonce":"n"})", Pair{"m", "n", "acc"}},
      {R"({"type":"hello_ack","mac":"m","nonce":"n","account_id":5})", none},
      {R"({"type":"hello_ack","mac":"m","account_id":"a"})", none},
      {R"({"type":"hs_error","reason":null})", none},
      {R"({"type":"hs_error","reason":["r"]})", none},
      {R"({"type":"HS_ERROR","reason":"r"})", none},
      {R"({"type":3,"reason":"r"})", none},
      {R"({"type":"hs_error","type":"hs_error","reason":"r"})", none},
      {R"({"reason":"r"})", none},
      {R"({"type":"hello","reason":"r"})", none},
      {R"({"type":"terminal_cancel","request_id":"a","request_id":"a","ai_session_id":"S"})", none},
      {R"({"type":"terminal_cancel","request_id":"a","ai_session_id":"S","x":1,"x":{"y":[2]}})",
       TerminalCancel{"a", "S"}},
      {R"({"type":"hs_error","reason":"r","text":5,"request_id":null})", HsError{"r"}},
      {R"({"type":"terminal_send","request_id":"","ai_session_id":"S","text":""})", TerminalSend{"", "S", ""}},
      {R"({"type":"hs_error","reason":""})", HsError{""}},
      {"", none},
      {" \n\t ", none},
      {R"({"type":"hs_error","reason":"r"}x)", none},
      {R"({"type":"hs_error","reason":"r"}{})", none},
      {R"("hs_error")", none},
      {"3", none},
      {"null", none},
      {R"({"type":"hs_error","reason":"r")", none},
      {R"({"type":"hs_error","reason":"r",})", none},
      {"{\"type\":\"hs_error\",\"reason\":\"r\",\"x\":\"\xFF\"}", none},
      {R"({"type":"hs_error","reason":"r","x":"\q"})", none},
      {R"({"type":"hs_error","reason":"r","x":"\ud800"})", none},
      {R"({"type":"hs_error","reason":"r","x":01})", none},
      {R"({"type":"hs_error","reason":"r","x":)" + deep126 + "}", HsError{"r"}},
      {R"({"type":"hs_error","reason":"r","x":)" + deep127 + "}", none},
      // Integers: literals in the field's range only.
      {R"({"type":"history_pull","session_id":"S","before_ts":0,"limit":4294967295})", HistoryPull{"S", 0, 4294967295u}},
      {R"({"type":"history_pull","session_id":"S","before_ts":0,"limit":4294967296})", none},
      {R"({"type":"history_pull","session_id":"S","before_ts":18446744073709551615,"limit":1})",
       HistoryPull{"S", 18446744073709551615u, 1}},
      {R"({"type":"history_pull","session_id":"S","before_ts":18446744073709551616,"limit":1})", none},
      {R"({"type":"history_pull","session_id":"S","before_ts":-1,"limit":1})", none},
      {R"({"type":"history_pull","session_id":"S","before_ts":1.5,"limit":1})", none},
      {R"({"type":"history_pull","session_id":"S","before_ts":1e3,"limit":1})", none},
      {R"({"type":"history_pull","session_id":"S","before_ts":"12","limit":1})", none},
      {R"({"type":"history_pull","session_id":"S","before_ts":1})", none},
      {R"({"type":"terminal_picker_select","request_id":"r","ai_session_id":"S","index":-1})",
       TerminalPickerSelect{"r", "S", -1}},
      {R"({"type":"terminal_picker_select","request_id":"r","ai_session_id":"S","index":-2147483648})",
       TerminalPickerSelect{"r", "S", -2147483647 - 1}},
      {R"({"type":"terminal_picker_select","request_id":"r","ai_session_id":"S","index":2147483648})", none},
      {R"({"type":"set_active_pet","pet_id":"p","user_pet_id":9223372036854775807})",
       SetActivePet{"p", 9223372036854775807}},
      {R"({"type":"set_active_pet","pet_id":"p","user_pet_id":-9223372036854775808})",
       SetActivePet{"p", std::numeric_limits<int64_t>::min()}},
      {R"({"type":"set_active_pet","pet_id":"p","user_pet_id":9223372036854775808})", none},
      {R"({"type":"resync_request","session_id":"S","after_ts":true})", none},
      // The array form: the fields by position, each one required.
      {R"(["hs_error","x"])", HsError{"x"}},
      {R"( ["hs_error","x"] )"
       "\n",
       HsError{"x"}},
      {R"(["hs_error"])", none},
      {R"(["hs_error","a","b"])", none},
      {R"(["hello_ack","m","n",null])", HelloAck{"m", "n", std::nullopt}},
      {R"(["pair","m","n","acc"])", Pair{"m", "n", "acc"}},
      {R"(["hello_ack","m","n"])", none},
      {R"(["HS_ERROR","x"])", none},
      {R"([3,"x"])", none},
      {"[]", none},
      {R"(["history_pull","S",1,4294967295])", HistoryPull{"S", 1, 4294967295u}},
      {R"(["history_pull","S",1.5,1])", none},
      {R"(["terminal_picker_select","r","S",2147483648])", none},
      {R"(["hs_error",null])", none},
      {R"(["hs_error","x"]x)", none},
  };
  for (const auto& row : rows) {
    // Compared first as JSON text so that a failure is easy to read, then by value so that the
    // fields themselves must match.
    EXPECT_EQ(show(parse_ble_message(row.input)), show(row.want)) << row.input;
    EXPECT_EQ(parse_ble_message(row.input), row.want) << row.input;
  }
}

// Covers the writer for each kind, then feeds its text back to the parser, so the two cannot drift
// apart unnoticed. An account id that is missing is written as null and not left out.
TEST(BleMessageWrite, EveryKindIsWrittenInDeclarationOrderAndReadBack) {
  struct Row {
    BleMessage message;
    std::string text;
  };
  const std::vector<Row> rows = {
      {ApprovalResponse{"a1", "allow"}, R"({"type":"approval_response","id":"a1","decision":"allow"})"},
      {HelloAck{"m", "n", std::nullopt}, R"({"type":"hello_ack","mac":"m","nonce":"n","account_id":null})"},
      {Pair{"m", "n", "acc"}, R"({"type":"pair","mac":"m","nonce":"n","account_id":"acc"})"},
      {HsError{"r"}, R"({"type":"hs_error","reason":"r"})"},
      {Disconnect{"bye"}, R"({"type":"disconnect","reason":"bye"})"},
      {TerminalSend{"q1", "S", "ls"}, R"({"type":"terminal_send","request_id":"q1","ai_session_id":"S","text":"ls"})"},
      {TerminalSlash{"q2", "S", "/clear"},
       R"({"type":"terminal_slash","request_id":"q2","ai_session_id":"S","command":"/clear"})"},
      {TerminalCancel{"", ""}, R"({"type":"terminal_cancel","request_id":"","ai_session_id":""})"},
      {TerminalPickerOpen{"q3", "S", "/model"},
       R"({"type":"terminal_picker_open","request_id":"q3","ai_session_id":"S","command":"/model"})"},
      {TerminalPickerSelect{"q4", "S", -1},
       R"({"type":"terminal_picker_select","request_id":"q4","ai_session_id":"S","index":-1})"},
      {TerminalPickerCancel{"q5", "S"}, R"({"type":"terminal_picker_cancel","request_id":"q5","ai_session_id":"S"})"},
      {ResyncRequest{"S", 18446744073709551615u},
       R"({"type":"resync_request","session_id":"S","after_ts":18446744073709551615})"},
      {HistoryPull{"S", 1700000000000, 4294967295u},
       R"({"type":"history_pull","session_id":"S","before_ts":1700000000000,"limit":4294967295})"},
      {SetActivePet{"cat", std::numeric_limits<int64_t>::min()},
       R"({"type":"set_active_pet","pet_id":"cat","user_pet_id":-9223372036854775808})"},
  };
  // A kind added to the variant without a row here fails this check.
  ASSERT_EQ(rows.size(), std::variant_size_v<BleMessage>);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rearranging the alternatives of the variant fails here, even if every text stays the same.
    EXPECT_EQ(rows[i].message.index(), i);  // the table walks the kinds in their order
    EXPECT_EQ(ble_message_to_json(rows[i].message), rows[i].text);
    EXPECT_EQ(parse_ble_message(rows[i].text), rows[i].message) << rows[i].text;
  }
}

TEST(BleMessageWrite, DropsIgnoredMembersAndEscapesOnlyWhatJsonNeeds) {
  auto read = parse_ble_message(R"({"reason":"r","type":"hs_error","v":2})");
  ASSERT_TRUE(read);
  // The unused v is gone and type comes first: the text is built from the message, not from what
  // was read.
  EXPECT_EQ(ble_message_to_json(*read), R"({"type":"hs_error","reason":"r"})");

  // The quote, the backslash and the control characters below 0x20 must be escaped, with the tab
  // in its short form. The accented letter, the emoji and 0x7F go out as raw bytes.
  const BleMessage odd = TerminalSend{"q\"\\", "S\x01\x1f", "é\t😀\x7f"};
  const std::string text = ble_message_to_json(odd);
  EXPECT_EQ(text, "{\"type\":\"terminal_send\",\"request_id\":\"q\\\"\\\\\",\"ai_session_id\":\"S\\u0001\\u001f\","
                  "\"text\":\"é\\t😀\x7f\"}");
  EXPECT_EQ(parse_ble_message(text), odd);
  EXPECT_EQ(ble_message_tag(odd), "terminal_send");
}

// ---- protobuf encoding

TEST(WireEncode, GoldenBytes) {
  tandri::StateFrame empty;
  // An untouched message encodes to no bytes at all.
  EXPECT_EQ(hex(encode(empty)), "");

  struct Row {
    std::string what;
    // Written as protobuf text so that a row can set a field explicitly to its default, which
    // shows whether the field tracks presence.
    std::string text_format;  // a StateFrame
    std::string want;
  };
  // An optional field that is set goes out even when empty or zero, while plain fields at their
  // default are dropped. A key is the field number times 8 plus the wire type: field 10 as a
  // string gives 82, or 52. Field 21 as a varint gives 168, which is over 127 and needs the two
  // bytes A8 01. A negative int64 always takes ten bytes.
  const std::vector<Row> rows = {
      {"present empty optional", R"(transcript_message_text: "")", "52 00"},
      {"three-byte key", "clear_slash_commands: true", "A8 01 01"},
      {"state", "state: 7", "10 07"},
      {"negative int64", "ts: -5", "18 FB FF FF FF FF FF FF FF FF 01"},
      {"present empty prompt", "prompt {}", "D2 01 00"},
      {"defaults are left out", R"(session_id: "" state: 0 seq: 0 device_uuid: "" secondary: false)", ""},
      {"optional int32 zero", "msg_kind: 0", "78 00"},
      {"present empty tool_command", R"(tool_command: "")", "E2 01 00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hex(encode(from_text<tandri::StateFrame>(row.text_format))), row.want) << row.what;
  }

  tandri::SlashCommandEntry entry;
  entry.set_name("x");
  EXPECT_EQ(hex(entry.SerializeAsString()), "0A 01 78");

  tandri::ApprovalPrompt prompt;
  // An empty element of a repeated field is still written, as 42 00, or the options after it would
  // move up by one.
  prompt.add_options("");
  prompt.add_options("b");
  EXPECT_EQ(hex(prompt.SerializeAsString()), "42 00 42 01 62");

  tandri::TerminalControlResult result;
  result.set_request_id("r1");
  result.set_ok(true);
  EXPECT_EQ(hex(encode(result)), "0A 02 72 31 10 01");

  tandri::SetActivePet pet;
  pet.set_pet_id("cat");
  // -1 is sign-extended to 64 bits, hence nine FF bytes and a closing 01.
  pet.set_user_pet_id(-1);
  EXPECT_EQ(hex(encode(pet)), "0A 03 63 61 74 10 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(hex(encode(tandri::SetActivePet{})), "");
}

// A full frame and a picker answer, read back by the stock protobuf compiler from our bytes.
TEST(WireEncode, StockCompilerReadsTheGoldenBytes) {
  // Sets each kind of member in one payload, in an order that differs from the field numbers, so
  // the golden bytes also show how JSON names map to fields.
  const auto frame = state_json_to_frame(nlohmann::json::parse(R"({
    "session_id":"S1","state":"approval","ts":1700000000123,"controllable":true,"pending_approvals":2,
    "turn_start":true,"seq":9,"secondary":true,"transcript_message_id":"t1","transcript_message_text":"hi",
    "transcript_message_role":"assistant","last_user_message_id":"u1","last_user_message":"fix",
    "cmd":"ls","msg_kind":"tool","msg":"m","src":"claude","src_abbr":"CC","cwd":"/w",
    "slash_commands":[{"name":"/clear","description":"d","send_immediately":true,"opens_picker":true,"icon":"i"}],
    "clear_slash_commands":true,"superseded_session_id":"S0","turn_id":"T","decision":"allow",
    "tool_use_id":"tu","prompt":{"id":"p","tool":"Bash","hint":"h","timeout_secs":30,"deadline_ms":-1,
    "kind":"choice","question":"q","options":["a","b"]},"device_uuid":"dev","tool_command":"tc"})"));
  const std::string frame_bytes = encode(frame);
  // Fields leave in ascending number, not in the order of the JSON: cmd, field 14, comes before
  // msg_kind, field 15, although turn_id and others stand elsewhere in the payload. The prompt is
  // nested as D2 01, its length 2A (42 bytes), then its own fields.
  EXPECT_EQ(hex(frame_bytes),
            "0A 02 53 31 10 03 18 FB D0 95 FF BC 31 20 01 28 02 30 01 38 09 40 01 4A 02 74 31 52 02 68 69 58 01 62 02 "
            "75 31 6A 03 66 69 78 72 02 6C 73 78 02 82 01 01 6D 8A 01 06 63 6C 61 75 64 65 92 01 02 43 43 9A 01 02 2F "
            "77 A2 01 12 0A 06 2F 63 6C 65 61 72 12 01 64 18 01 20 01 2A 01 69 A8 01 01 B2 01 02 53 30 BA 01 01 54 C2 "
            "01 05 61 6C 6C 6F 77 CA 01 02 74 75 D2 01 2A 0A 01 70 12 04 42 61 73 68 1A 01 68 20 1E 28 FF FF FF FF FF "
            "FF FF FF FF 01 32 06 63 68 6F 69 63 65 3A 01 71 42 01 61 42 01 62 DA 01 03 64 65 76 E2 01 02 74 63");
  // state, transcript_message_role and msg_kind print as plain numbers: "approval" has become 3,
  // "assistant" 1 and "tool" 2.
  EXPECT_EQ(protoc_decode("tandri.StateFrame", frame_bytes),
            "session_id: \"S1\"\nstate: 3\nts: 1700000000123\ncontrollable: true\npending_approvals: 2\n"
            "turn_start: true\nseq: 9\nsecondary: true\ntranscript_message_id: \"t1\"\n"
            "transcript_message_text: \"hi\"\ntranscript_message_role: 1\nlast_user_message_id: \"u1\"\n"
            "last_user_message: \"fix\"\ncmd: \"ls\"\nmsg_kind: 2\nmsg: \"m\"\nsrc: \"claude\"\nsrc_abbr: \"CC\"\n"
            "cwd: \"/w\"\nslash_commands {\n  name: \"/clear\"\n  description: \"d\"\n  send_immediately: true\n"
            "  opens_picker: true\n  icon: \"i\"\n}\nclear_slash_commands: true\nsuperseded_session_id: \"S0\"\n"
            "turn_id: \"T\"\ndecision: \"allow\"\ntool_use_id: \"tu\"\nprompt {\n  id: \"p\"\n  tool: \"Bash\"\n"
            "  hint: \"h\"\n  timeout_secs: 30\n  deadline_ms: -1\n  kind: \"choice\"\n  question: \"q\"\n"
            "  options: \"a\"\n  options: \"b\"\n}\ndevice_uuid: \"dev\"\ntool_command: \"tc\"\n");

  // The third option and error_kind are set to defaults on purpose, to show that they leave no
  // trace on the wire.
  const auto picker = from_text<tandri::TerminalPickerOptions>(R"(
    request_id: "r9" command: "/model" ok: true
    options { number: 1 label: "Opus" current: true detail: "best" }
    options { number: 2 label: "Sonnet" }
    options { number: 3 label: "" detail: "" }
    error_kind: 0)");
  const std::string picker_bytes = encode(picker);
  // The third option shrinks to 22 02 08 03, just its number. It must still be sent, because the
  // count of options depends on it.
  EXPECT_EQ(hex(picker_bytes),
            "0A 02 72 39 12 06 2F 6D 6F 64 65 6C 18 01 22 10 08 01 12 04 4F 70 75 73 18 01 22 04 62 65 73 74 22 0A "
            "08 02 12 06 53 6F 6E 6E 65 74 22 02 08 03");
  EXPECT_EQ(protoc_decode("tandri.TerminalPickerOptions", picker_bytes),
            "request_id: \"r9\"\ncommand: \"/model\"\nok: true\noptions {\n  number: 1\n  label: \"Opus\"\n"
            "  current: true\n  detail: \"best\"\n}\noptions {\n  number: 2\n  label: \"Sonnet\"\n}\n"
            "options {\n  number: 3\n}\n");
}

// ---- decoding a Command from the phone

TEST(WireDecode, CommandTable) {
  // Not the text form of any Command, so a refusal cannot be mistaken for a decoded result.
  const std::string reject = "rejected";
  // 6B opens a group of the unknown field 13 (13 * 8 + 3) and 6C closes it. 101 of them inside one
  // another go past the limit of 100 levels, so the input must be refused although the field would
  // be skipped.
  const std::string deep_groups = [] {
    std::string s;
    for (int i = 0; i < 101; ++i) s += "6B ";
    for (int i = 0; i < 101; ++i) s += "6C ";
    return s;
  }();
  // Fifty levels stay under the limit. The 22 00 behind them is an empty terminal_cancel, which
  // shows that reading carries on at the right byte after the groups.
  const std::string shallow_groups = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "6B ";
    for (int i = 0; i < 50; ++i) s += "6C ";
    return s + "22 00";
  }();
  struct Row {
    std::string what;
    // Spaced hex, as the bytes helper needs it.
    std::string wire;
    std::string want;  // the decoded Command in short text form, or "rejected"
  };
  // The bodies exclude one another: a later one of another kind replaces the earlier, while the
  // same kind twice is merged. A replaced body must still be valid, so bad UTF-8 or a wrong wire
  // type inside it refuses the whole Command. Varints too wide for a 32-bit field are cut: 85 80
  // 80 80 10 is 2^32 + 5 and gives 5. Keys are not cut, so 2^32 is refused as a key.
  const std::vector<Row> rows = {
      {"empty: no body", "", ""},
      {"request id and body", "0A 02 72 31 22 03 0A 01 53", R"(request_id: "r1" terminal_cancel { ai_session_id: "S" })"},
      {"last body wins", "12 03 0A 01 53 1A 03 0A 01 58", R"(terminal_slash { ai_session_id: "X" })"},
      {"same body merges", "12 03 0A 01 53 12 03 12 01 74", R"(terminal_send { ai_session_id: "S" text: "t" })"},
      {"request id replaced", "0A 01 61 0A 01 62", R"(request_id: "b")"},
      {"field 13 skipped", "0A 02 72 31 6A 00 22 03 0A 01 53",
       R"(request_id: "r1" terminal_cancel { ai_session_id: "S" })"},
      {"unknown varint, fixed and group skipped", "78 05 7D 01 02 03 04 81 01 01 02 03 04 05 06 07 08 6B 08 01 6C",
       ""},
      {"unknown field inside a body skipped", "4A 05 0A 01 53 20 07", R"(history_pull { session_id: "S" })"},
      {"negative index", "32 0B 10 FF FF FF FF FF FF FF FF FF 01", "terminal_picker_select { index: -1 }"},
      {"index keeps low 32 bits", "32 06 10 85 80 80 80 10", "terminal_picker_select { index: 5 }"},
      {"limit keeps low 32 bits", "4A 06 18 85 80 80 80 10", "history_pull { limit: 5 }"},
      {"every body", "42 06 0A 01 61 12 01 64", R"(approval_response { id: "a" decision: "d" })"},
      {"resync", "52 05 0A 01 53 10 07", R"(resync_request { session_id: "S" after_ts: 7 })"},
      {"disconnect", "5A 03 0A 01 72", R"(disconnect { reason: "r" })"},
      {"set active pet", "62 0E 0A 01 70 10 FF FF FF FF FF FF FF FF FF 01",
       R"(set_active_pet { pet_id: "p" user_pet_id: -1 })"},
      {"picker open", "2A 06 0A 01 53 12 01 6D", R"(terminal_picker_open { ai_session_id: "S" command: "m" })"},
      {"picker cancel", "3A 03 0A 01 53", R"(terminal_picker_cancel { ai_session_id: "S" })"},
      {"nested unknown groups", shallow_groups, "terminal_cancel { }"},
      {"key above 2^32-1", "80 80 80 80 10 00", reject},
      {"wire type 6", "0E 00", reject},
      {"wire type 7", "0F 00", reject},
      {"field number 0, varint", "00 00", reject},
      {"field number 0, length-delimited", "02 00", reject},
      {"invalid UTF-8 in request_id", "0A 01 FF", reject},
      {"invalid UTF-8 in a body", "12 03 0A 01 FF", reject},
      {"invalid UTF-8 in a replaced body", "12 03 0A 01 FF 1A 00", reject},
      {"nesting deeper than 100", deep_groups, reject},
      {"request_id as varint", "08 01", reject},
      {"body as varint", "10 01", reject},
      {"body as fixed32", "15 01 02 03 04", reject},
      {"index length-delimited", "32 03 12 01 41", reject},
      {"string as varint in a body", "22 02 08 01", reject},
      {"wrong wire type in a replaced body", "12 02 08 01 1A 03 0A 01 53", reject},
      {"truncated length", "0A 05 72", reject},
      {"truncated varint", "32 02 10 FF", reject},
      {"unmatched end group", "6C", reject},
  };
  for (const auto& row : rows) {
    // A known field with the wrong wire type has to give no result. A stock protobuf parser would
    // file it under unknown fields and accept the input, so a plain parse would not pass these
    // rows.
    auto got = decode_command(bytes(row.wire));
    // The text form also prints unknown fields that a message has kept, so the rows with skipped
    // fields pass only if the decoder discards them.
    std::string text = got ? got->ShortDebugString() : reject;
    EXPECT_EQ(text, row.want) << row.what;
  }
}

// ---- state payloads as frames

TEST(StateJsonToFrame, EachKeyOnItsOwn) {
  struct Row {
    // Parsed before the call, so the rows hold valid JSON; what varies is the type and range of
    // its values.
    std::string payload;
    // An empty text stands for a frame in which nothing was set.
    std::string want;  // the frame in text form
  };
  // A value of the wrong type leaves its field unset without spoiling the rest of the frame.
  // pending_approvals keeps the low 32 bits, so 4294967299, which is 2^32 + 3, becomes 3, but a
  // negative value is dropped. An unknown string for the role or msg_kind gives a present 0, while
  // a number or null gives nothing. Wrongly typed options are left out of their list, but a wrong
  // slash command still takes its place as an empty entry.
  const std::vector<Row> rows = {
      {R"({"state":"compacting"})", "state: 7"},
      {R"({"state":"offline"})", "state: 8"},
      {R"({"state":"Idle"})", ""},
      {R"({"state":"thinking "})", ""},
      {R"({"state":3})", ""},
      {R"({"pending_approvals":-1})", ""},
      {R"({"pending_approvals":4294967299})", "pending_approvals: 3"},
      {R"({"pending_approvals":2.5})", ""},
      {R"({"pending_approvals":"2"})", ""},
      {R"({"ts":-5})", "ts: -5"},
      {R"({"ts":1.5})", ""},
      {R"({"ts":9223372036854775807})", "ts: 9223372036854775807"},
      {R"({"ts":9223372036854775808})", ""},
      {R"({"seq":-1})", ""},
      {R"({"seq":18446744073709551615})", "seq: 18446744073709551615"},
      {R"({"controllable":1,"turn_start":"true","secondary":true,"clear_slash_commands":false})", "secondary: true"},
      {R"({"cmd":""})", R"(cmd: "")"},
      {R"({"cmd":null})", ""},
      {R"({"cmd":5,"msg":false,"cwd":["/w"],"session_id":{}})", ""},
      {R"({"transcript_message_role":"user"})", "transcript_message_role: 2"},
      {R"({"transcript_message_role":"assistant"})", "transcript_message_role: 1"},
      {R"({"transcript_message_role":"x"})", "transcript_message_role: 0"},
      {R"({"transcript_message_role":1})", ""},
      {R"({"msg_kind":"tool"})", "msg_kind: 2"},
      {R"({"msg_kind":"assistant"})", "msg_kind: 1"},
      {R"({"msg_kind":"note"})", "msg_kind: 0"},
      {R"({"msg_kind":null})", ""},
      {R"({"prompt":"x"})", ""},
      {R"({"prompt":{}})", "prompt {}"},
      {R"({"prompt":{"timeout_secs":30.0,"deadline_ms":9223372036854775808}})", "prompt {}"},
      {R"({"prompt":{"timeout_secs":-1,"deadline_ms":0}})", "prompt { timeout_secs: -1 deadline_ms: 0 }"},
      {R"({"prompt":{"options":["a",1,"b",null]}})", R"(prompt { options: "a" options: "b" })"},
      {R"({"prompt":{"options":"a","id":7,"kind":"choice"}})", R"(prompt { kind: "choice" })"},
      {R"({"slash_commands":[1]})", "slash_commands {}"},
      {R"({"slash_commands":{}})", ""},
      {R"({"slash_commands":[{"name":"/x","icon":3,"opens_picker":true},[]]})",
       R"(slash_commands { name: "/x" opens_picker: true } slash_commands {})"},
      {R"({"device_uuid":"d"})", R"(device_uuid: "d")"},
      {R"({"device_uuid":""})", ""},
      {R"(["state","working"])", ""},
      {R"("working")", ""},
      {"null", ""},
  };
  for (const auto& row : rows) {
    const auto got = state_json_to_frame(nlohmann::json::parse(row.payload));
    const auto want = from_text<tandri::StateFrame>(row.want);
    // Equals tells a present default from an unset field, so cmd set to an empty text is not the
    // same as no cmd.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
        << row.payload << "\n got: " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }

  // The position in this list is the number sent for the state, so the order must not change. idle
  // is 0, the field's default, and so looks the same in a frame as a state that was missing or
  // unknown.
  const std::vector<std::string> names = {"idle", "thinking", "working",   "approval", "error",
                                          "done", "juggling", "compacting", "offline"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(state_json_to_frame({{"state", names[i]}}).state(), static_cast<int32_t>(i)) << names[i];
  }

  // A few as bytes, presence included.
  EXPECT_EQ(hex(encode(state_json_to_frame(nlohmann::json::parse(R"({"cmd":"","ts":-5})")))),
            "18 FB FF FF FF FF FF FF FF FF 01 72 00");
  // 58 is the key of field 11 as a varint. The role is present with the value 0, so it goes out,
  // unlike a plain field that holds 0.
  EXPECT_EQ(hex(encode(state_json_to_frame(nlohmann::json::parse(R"({"transcript_message_role":"x"})")))), "58 00");
  EXPECT_EQ(hex(encode(state_json_to_frame(nlohmann::json::parse(R"({"prompt":{}})")))), "D2 01 00");
}

// The approval module's prompt object arrives whole: the key names agree.
TEST(StateJsonToFrame, ReadsTheApprovalPromptOfThePermissionModule) {
  nlohmann::json payload = {{"state", "approval"}, {"session_id", "S"}};
  // The deadline is passed before the timeout here. Their different sizes, 1700000060000 and 60,
  // make it plain if the two ever change places on the way into the frame.
  payload["prompt"] = permission::approval_prompt("tu1", "AskUserQuestion", "Which one?", 1700000060000, 60,
                                                  permission::ApprovalQuestion{"Pick", {"Red", "Blue"}});
  const auto frame = state_json_to_frame(payload);
  // Fatal, because reading an absent prompt would quietly give an empty default message.
  ASSERT_TRUE(frame.has_prompt());
  EXPECT_EQ(frame.prompt().ShortDebugString(),
            R"(id: "tu1" tool: "AskUserQuestion" hint: "Which one?" timeout_secs: 60 deadline_ms: 1700000060000 )"
            R"(kind: "choice" question: "Pick" options: "Red" options: "Blue")");
}

TEST(EncodeStateBatch, FramesInListOrder) {
  // Each frame is field 1 with its length: 0A 02 wraps the two bytes of state 2, and an empty
  // object still takes its place as 0A 00.
  EXPECT_EQ(hex(encode_state_batch({nlohmann::json::parse(R"({"state":"working"})"), nlohmann::json::object()})),
            "0A 02 10 02 0A 00");
  // B stays ahead of A, so the batch is not sorted by session. The string between them is no
  // object but keeps its position as an empty frame.
  EXPECT_EQ(hex(encode_state_batch({nlohmann::json::parse(R"({"session_id":"B"})"), nlohmann::json("x"),
                                    nlohmann::json::parse(R"({"session_id":"A"})")})),
            "0A 03 0A 01 42 0A 00 0A 03 0A 01 41");
  // No frames means no bytes, so an empty batch cannot be told from empty input.
  EXPECT_EQ(hex(encode_state_batch({})), "");
}

}  // namespace
