/*
 * Checks the JSON that stored messages become for replay: one payload per message, in order, with
 * the list and single-message functions agreeing.
 */
#include <gtest/gtest.h>

#include "phone/ble_replay.h"

using namespace nimbet;
using state::StoredMessage;

namespace {

TEST(HistoryPayload, UserMessagesStartATurnEveryOtherRoleIsAnAssistantMessage) {
  // The stored session id is ignored in favour of the argument "S". Role matching is exact: "User"
  // with a capital becomes an assistant message, and so does "tool". Empty text is still sent, and
  // a negative ts passes through unchanged.
  const std::vector<StoredMessage> messages = {
      {"other-session", "u1", "user", "fix it", -5},
      {"other-session", "a1", "assistant", "done", 1700000000000},
      {"other-session", "t1", "tool", "ran \"ls\"\n", 7},
      {"other-session", "u2", "User", "", 8},
  };
  EXPECT_EQ(phone::history_message_payloads("S", messages),
            (std::vector<std::string>{
                R"({"last_user_message":"fix it","last_user_message_id":"u1","session_id":"S","state":"working","ts":-5,"turn_start":true})",
                R"({"session_id":"S","state":"working","transcript_message_id":"a1","transcript_message_role":"assistant","transcript_message_text":"done","ts":1700000000000})",
                R"({"session_id":"S","state":"working","transcript_message_id":"t1","transcript_message_role":"assistant","transcript_message_text":"ran \"ls\"\n","ts":7})",
                R"({"session_id":"S","state":"working","transcript_message_id":"u2","transcript_message_role":"assistant","transcript_message_text":"","ts":8})",
            }));
  EXPECT_EQ(phone::history_message_payload("S", messages[0]), phone::history_message_payloads("S", messages)[0]);
  EXPECT_TRUE(phone::history_message_payloads("S", {}).empty());
}

}  // namespace
