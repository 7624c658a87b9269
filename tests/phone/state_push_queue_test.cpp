#include <gtest/gtest.h>

#include "phone/state_push_queue.h"

using namespace nimbet::phone;

TEST(StatePushQueue, KeyframeAlwaysPushOnlyWhileReachable) {
  StatePushQueue q;
  enqueue_state_push(q, "k1", "p1\n", R"({"session_id":"s1","v":1})" "\n", "thinking", "s1", std::nullopt);
  EXPECT_TRUE(q.pending().empty());
  EXPECT_EQ(q.keyframe("s1"), R"({"session_id":"s1","v":1})" "\n");

  q.set_phone_reachable(true);
  enqueue_state_push(q, "k1", "p2\n", R"({"session_id":"s1","v":2})" "\n", "working", "s1", "Bash ls");
  enqueue_state_push(q, "k2", "p3\n", R"({"session_id":null})" "\n", "idle", std::nullopt, std::nullopt);
  enqueue_state_push(q, "k1", "p4\n", R"({"session_id":"s1","v":4})" "\n", "done", "s1", std::nullopt);
  auto p = q.pending();
  ASSERT_EQ(p.size(), 2u);
  // The same key replaces the pending push and takes the next sequence number.
  EXPECT_EQ(p[0].key, "k2");
  EXPECT_EQ(p[0].seq, 2u);
  EXPECT_EQ(p[1].key, "k1");
  EXPECT_EQ(p[1].text, "p4\n");
  EXPECT_EQ(p[1].state, "done");
  EXPECT_EQ(p[1].seq, 3u);
  EXPECT_EQ(q.keyframe("s1"), R"({"session_id":"s1","v":4})" "\n");
  EXPECT_EQ(q.keyframes().size(), 1u);  // a payload without a session id has no keyframe
}
