/*
 * Checks how JSON text is read into pet records and written back: which input is refused and with
 * what words, what fills absent values, and the exact text produced. Tables of input and expected
 * error run through one helper that takes the parser as an argument, so single records and whole
 * lists meet the same checks. A parser gives either a value or an error text, and the tests read
 * one or the other. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pets/zededu_records.h"
#include "pets/zededu_remote.h"

using namespace nimbet;
using namespace nimbet::pets;

namespace {

// The error is matched as a substring, so a row fixes the kind of refusal and, where it matters,
// the field, but not the whole message.
struct ReadCase {
  const char* text;
  const char* error;  // nullptr: reads; else a part of the error text
};

// `parse` can be any callable that takes the text and returns a result with has_value() and
// error(), whatever the record type.
void expect_reads(const std::vector<ReadCase>& cases, auto parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the
      // calling test goes on.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      // Every refusal must also give its position in the text, whether the fault is in the syntax
      // or in a field.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

}  // namespace

TEST(PetMeta, ReadingFollowsTheRecordRules) {
  // Null is accepted for the optional frameWidth but not for description or states, which may only
  // be left out. 12.0 is refused by type although it is whole, while -1 and 4294967296, one past
  // the 32-bit unsigned maximum, are refused by value. Unknown keys are skipped, so the snake_case
  // row fails for want of `displayName`. A repeated key is an error, not a last-one-wins, and only
  // white space may follow the object.
  expect_reads(
      {
          {R"({"id":"a","displayName":"A"})", nullptr},
          {R"({"id":"a"})", "missing field `displayName`"},
          {R"({"description":"x"})", "missing field `id`"},
          {R"({"id":"a","displayName":"A","frameWidth":null})", nullptr},
          {R"({"id":"a","displayName":"A","frameWidth":12.0})", "invalid type"},
          {R"({"id":"a","displayName":"A","frameWidth":-1})", "invalid value"},
          {R"({"id":"a","displayName":"A","frameWidth":4294967296})", "invalid value"},
          {R"({"id":"a","displayName":"A","description":null})", "invalid type: null"},
          {R"({"id":"a","displayName":"A","states":null})", "invalid type: null"},
          {R"({"id":"a","displayName":"A","states":["idle",3]})", "invalid type"},
          {R"({"id":"a","display_name":"A","frame_width":3})", "missing field `displayName`"},
          {R"({"id":"a","displayName":"A","x":{"y":[1,{"z":null}]}})", nullptr},
          {R"({"id":"a","id":"b","displayName":"A"})", "duplicate field `id`"},
          {R"({"id":"a","displayName":"A"} {})", "trailing characters"},
          {R"({"id":"a","displayName":"A"}x)", "trailing characters"},
          {" \r\n\t{\"id\":\"a\",\"displayName\":\"A\"}\n\t ", nullptr},
      },
      parse_pet_meta);
}

TEST(PetMeta, AbsentValuesAndTheirDefaults) {
  auto m = parse_pet_meta(R"({"id":"a","displayName":"A","frameWidth":null})");
  ASSERT_TRUE(m);
  // Absent text and lists become empty values, while absent numbers and paths stay unset, so a
  // reader can tell a missing frame size from a given one.
  EXPECT_EQ(m->description, "");
  EXPECT_TRUE(m->states.empty());
  EXPECT_FALSE(m->frame_width);
  EXPECT_FALSE(m->spritesheet_path);

  auto full = parse_pet_meta(
      R"({"id":"p","displayName":"猫","description":"d","spritesheetPath":"s.webp","author":"x","frameWidth":4294967295,"frameHeight":0,"fps":8,"states":["idle","run"]})");
  ASSERT_TRUE(full) << full.error();
  // The largest 32-bit value still fits, and a height of 0 is kept as a value, not treated as
  // absent.
  EXPECT_EQ(full->frame_width, 4294967295u);
  EXPECT_EQ(full->frame_height, 0u);
  EXPECT_EQ(full->states, (std::vector<std::string>{"idle", "run"}));
}

TEST(PetSyncInfo, ReadsAndWritesPrettyInTableOrder) {
  // Ids are signed, so -3 is accepted. 9223372036854775808 is one past the signed 64-bit maximum
  // and is refused, not wrapped.
  expect_reads(
      {
          {R"({"fingerprint":"f","user_pet_id":-3,"pet_config_id":9})", nullptr},
          {R"({"fingerprint":"f","user_pet_id":1})", "missing field `pet_config_id`"},
          {R"({"fingerprint":"f","user_pet_id":"1","pet_config_id":9})", "invalid type"},
          {R"({"fingerprint":"f","user_pet_id":1,"pet_config_id":9223372036854775808})", "invalid value"},
      },
      parse_pet_sync_info);

  // The input has its keys in another order, leaves source_url out and gives oss_url as null. The
  // output keeps its own order and writes both as null, so the two forms of absence become one.
  auto s = parse_pet_sync_info(R"({"pet_config_id":9,"user_pet_id":-3,"fingerprint":"f0","oss_url":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_pet_id, -3);
  EXPECT_EQ(pet_sync_info_pretty(*s),
            "{\n"
            "  \"fingerprint\": \"f0\",\n"
            "  \"user_pet_id\": -3,\n"
            "  \"pet_config_id\": 9,\n"
            "  \"source_url\": null,\n"
            "  \"oss_url\": null,\n"
            "  \"zip_password\": null,\n"
            "  \"owner_account_id\": null\n"
            "}");
  // The written file reads back to the same record.
  PetSyncInfo full{"f", 1, 2, "https://h/a.zip", "o", "pw", "acc"};
  // All seven members are set here, so the optional texts are covered by the round trip too.
  EXPECT_EQ(*parse_pet_sync_info(pet_sync_info_pretty(full)), full);
}

TEST(BuiltinAndDeletedList, ReadAndWrite) {
  // An empty object is a valid record: the fingerprint is optional when read, yet is written as
  // null when unset.
  auto b = parse_builtin_info("{}");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->fingerprint);
  EXPECT_EQ(builtin_info_pretty(*b), "{\n  \"fingerprint\": null\n}");
  EXPECT_EQ(builtin_info_pretty({"ab"}), "{\n  \"fingerprint\": \"ab\"\n}");

  EXPECT_EQ(deleted_builtins_pretty({}), "[]");
  EXPECT_EQ(deleted_builtins_pretty({"a", "b"}), "[\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(*parse_deleted_builtins(" [\"a\",\"b\"] "), (std::vector<std::string>{"a", "b"}));
  // One bad element refuses the whole list; it is not dropped from it.
  expect_reads({{R"(["a",1])", "invalid type"}, {R"(["a",null])", "invalid type: null"}, {"{}", "expected a sequence"}},
               parse_deleted_builtins);
}

TEST(InstalledPet, WrittenCompactWithKeysInOrder) {
  InstalledPet p;
  p.meta = *parse_pet_meta(R"({"id":"a","displayName":"A"})");
  p.path = "/data/pets/a";
  // Without sync data the "sync" key is left out altogether, unlike the optional members of
  // "meta", which are written as null.
  EXPECT_EQ(write_pet_list_entry(p),
            R"({"meta":{"id":"a","displayName":"A","description":"","spritesheetPath":null,"author":null,)"
            R"("frameWidth":null,"frameHeight":null,"fps":null,"states":[]},"path":"/data/pets/a",)"
            R"("installed":true,"builtin":false})");

  p.builtin = true;
  p.sync = PetSyncInfo{"f0", -3, 9, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  p.meta.display_name = "猫 \"x\"";
  // Bytes that are not UTF-8 become U+FFFD; other text stays raw, not \u-escaped.
  p.path = std::string("/data/pets/\xff\xfe-猫");
  EXPECT_EQ(write_pet_list({p, p}).substr(0, 1), "[");
  const std::string one = write_pet_list_entry(p);
  EXPECT_NE(one.find(R"("displayName":"猫 \"x\"")"), std::string::npos) << one;
  // The two bad bytes are replaced one for one, giving two U+FFFD of three bytes each, and the
  // valid text after them is untouched.
  EXPECT_NE(one.find("\"path\":\"/data/pets/\xEF\xBF\xBD\xEF\xBF\xBD-猫\""), std::string::npos) << one;
  EXPECT_NE(one.find(R"("builtin":true,"sync":{"fingerprint":"f0","user_pet_id":-3,"pet_config_id":9,)"
                     R"("source_url":null,"oss_url":null,"zip_password":null,"owner_account_id":null}})"),
            std::string::npos)
      << one;
  // A list is its entries joined by bare commas, so the checks on one entry hold for those in a
  // list.
  EXPECT_EQ(write_pet_list({p, p}), "[" + one + "," + one + "]");
  EXPECT_EQ(write_pet_list({}), "[]");
}

TEST(PetMeta, DefaultStates) {
  PetMeta m;
  EXPECT_EQ(default_pet_states(m), (std::vector<std::string>{"idle", "running-right", "running-left", "waving",
                                                              "jumping", "failed", "waiting", "running", "review"}));
  // A single state of the pet's own replaces the nine defaults; the two lists are not merged.
  m.states = {"idle"};
  EXPECT_EQ(default_pet_states(m), (std::vector<std::string>{"idle"}));
}

TEST(RemotePetEntry, ReadsTheListWhole) {
  const std::string minimal = R"({"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p","builtin":false})";
  auto one = remote_pet_entry_reader("[" + minimal + "]");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  RemotePetEntry want;
  want.user_pet_id = 1;
  want.pet_config_id = 2;
  want.fingerprint = "f";
  want.pet_id = "p";
  EXPECT_EQ(one->front(), want);  // the eleven optional values absent

  // The config id is the largest signed 64-bit value. states_json stays text, brackets and quotes
  // included, and the unknown nested "extra" is skipped.
  auto full = remote_pet_entry_reader(
      R"([{"user_pet_id":-1,"pet_config_id":9223372036854775807,"fingerprint":"f","pet_id":"p","display_name":"D",)"
      R"("description":"d","author":"a","frame_width":1,"frame_height":2,"fps":3,"spritesheet_path":"s",)"
      R"("states_json":"[\"idle\"]","builtin":true,"source_url":"u","oss_url":"o","zip_password":"z",)"
      R"("extra":{"nested":[1,2]}}])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->front().states_json, "[\"idle\"]");
  EXPECT_EQ(full->front().zip_password, "z");
  EXPECT_EQ(full->front().fps, 3u);
  EXPECT_TRUE(full->front().builtin);

  // These keys are snake_case, the reverse of the pet.json reader. displayName and frameWidth
  // count as unknown, so they neither fill the record nor clash with the null display_name and
  // frame_width, and the result equals the minimal entry.
  auto camel = remote_pet_entry_reader(
      R"([{"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p","builtin":false,"displayName":"D","frameWidth":4,)"
      R"("display_name":null,"frame_width":null,"zip_password":null}])");
  ASSERT_TRUE(camel) << camel.error();
  EXPECT_EQ(camel->front(), want);

  EXPECT_TRUE(remote_pet_entry_reader("[]")->empty());

  // Unlike the optional values, `builtin` must be present and not null. Text that is not an array
  // is refused as a whole, while an array holding a plain string fails on the type of its element.
  expect_reads(
      {
          {R"([{"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p"}])", "missing field `builtin`"},
          {R"([{"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p","builtin":null}])", "invalid type: null"},
          {R"([{"pet_config_id":2,"fingerprint":"f","builtin":true}])", "missing field `user_pet_id`"},
          {R"([{"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p","builtin":true,"fps":30.5}])", "invalid type"},
          {R"([{"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p","builtin":true,"fps":-1}])", "invalid value"},
          {R"([{"user_pet_id":1,"pet_config_id":9223372036854775808,"fingerprint":"f","pet_id":"p","builtin":true}])", "invalid value"},
          {R"([{"user_pet_id":1,"user_pet_id":1,"pet_config_id":2,"fingerprint":"f","pet_id":"p","builtin":true}])", "duplicate field"},
          {"null", "expected a sequence"},
          {"{}", "expected a sequence"},
          {R"("pets")", "expected a sequence"},
          {R"(["x"])", "invalid type"},
      },
      remote_pet_entry_reader);

  // The third entry lacks its fingerprint: nothing of the list is kept.
  const std::string no_fp = R"({"user_pet_id":3,"pet_config_id":2,"pet_id":"p","builtin":false})";
  // Two good entries come first, so a reader that returned what it had so far would be caught.
  auto third = remote_pet_entry_reader("[" + minimal + "," + minimal + "," + no_fp + "]");
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().find("missing field `fingerprint`"), std::string::npos) << third.error();
}
