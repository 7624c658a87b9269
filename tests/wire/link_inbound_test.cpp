// The receiving half of the link formats: chunk reassembly and Commands as phone messages.
#include <gtest/gtest.h>

#include "proto/tandri.pb.h"
#include "wire/link_chunks.h"
#include "wire/wire.h"

using namespace nimbet;
using namespace nimbet::wire;

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the chunks in order; the envelopes completed on the way.
std::vector<Bytes> feed(ChunkAssembler& a, const std::vector<Bytes>& chunks) {
  std::vector<Bytes> out;
  for (const auto& c : chunks) {
    // Tests whether an envelope was completed, not whether it has content, so an empty envelope is
    // collected too.
    if (auto e = reassemble_chunk(a, c)) out.push_back(*e);
  }
  return out;
}

}  // namespace

TEST(ChunkReassembly, JoinsRestartsAndIgnoresAsTheFormatSays) {
  struct Case {
    const char* name;
    // Each chunk is written out raw: index, count, then its data bytes.
    std::vector<Bytes> chunks;
    std::vector<Bytes> envelopes;
  };
  // With "another count", x under 3 drops a, then b under 2 drops x, so slot 0 stays empty and
  // nothing completes. With "index 0 drops", c is lost when a arrives, so slot 2 is never filled.
  const std::vector<Case> cases = {
      {"in order", {{0, 3, 'a'}, {1, 3, 'b', 'c'}, {2, 3}}, {{'a', 'b', 'c'}}},
      {"out of order", {{0, 3, 'a'}, {2, 3, 'c'}, {1, 3, 'b'}}, {{'a', 'b', 'c'}}},
      {"index 0 drops an earlier slot", {{2, 3, 'c'}, {0, 3, 'a'}, {1, 3, 'b'}}, {}},
      {"late slot after index 0", {{1, 2, 'b'}, {0, 2, 'a'}, {1, 2, 'B'}}, {{'a', 'B'}}},
      {"index 0 restarts", {{0, 2, 'x'}, {0, 2, 'a'}, {1, 2, 'b'}}, {{'a', 'b'}}},
      {"another count drops what was collected", {{0, 2, 'a'}, {1, 3, 'x'}, {1, 2, 'b'}}, {}},
      {"filled slot ignored", {{0, 3, 'a'}, {1, 3, 'b'}, {1, 3, 'X'}, {2, 3, 'c'}}, {{'a', 'b', 'c'}}},
      {"index past count", {{0, 2, 'a'}, {2, 2, 'z'}, {1, 2, 'b'}}, {{'a', 'b'}}},
      {"short and count 0", {{0}, {0, 0, 'q'}, {0, 1, 'k'}}, {{'k'}}},
      {"single empty chunk", {{0, 1}}, {{}}},
      {"two envelopes", {{0, 1, 'p'}, {0, 2, 'q'}, {1, 2, 'r'}}, {{'p'}, {'q', 'r'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkAssembler a;
    EXPECT_EQ(feed(a, c.chunks), c.envelopes);
  }
}

TEST(ChunkReassembly, ReadsWhatSplitChunksCuts) {
  Bytes envelope(200);
  // Multiplying by 7, which is odd, gives 200 different byte values modulo 256, so any misplaced
  // byte is noticed.
  for (std::size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<uint8_t>(i * 7);
  // A limit of 3 leaves one data byte per chunk, giving 200 chunks, still within the 255 the count
  // byte allows. 20 gives twelve chunks, 182 two and 509 one.
  for (uint16_t m : {3, 20, 182, 509}) {
    auto chunks = split_chunks(envelope, m);
    ASSERT_TRUE(chunks);
    ChunkAssembler a;
    // Exactly one envelope may come out, and it must equal the input.
    EXPECT_EQ(feed(a, *chunks), std::vector<Bytes>{envelope}) << m;
  }
}

TEST(CommandToMessage, BodiesBecomeTheirKinds) {
  tandri::Command send;
  send.set_request_id("r1");
  send.mutable_terminal_send()->set_ai_session_id("s1");
  send.mutable_terminal_send()->set_text("ls");
  EXPECT_EQ(command_to_message(send.SerializeAsString()), BleMessage(TerminalSend{"r1", "s1", "ls"}));

  tandri::Command select;
  select.set_request_id("r2");
  select.mutable_terminal_picker_select()->set_ai_session_id("s2");
  // The index is signed and passes through unchanged when negative.
  select.mutable_terminal_picker_select()->set_index(-3);
  EXPECT_EQ(command_to_message(select.SerializeAsString()), BleMessage(TerminalPickerSelect{"r2", "s2", -3}));

  tandri::Command approve;
  // An approval answer has no place for the command's request id, so the id is dropped; the
  // approval's own id is kept.
  approve.set_request_id("dropped");
  approve.mutable_approval_response()->set_id("a1");
  approve.mutable_approval_response()->set_decision("deny");
  EXPECT_EQ(command_to_message(approve.SerializeAsString()), BleMessage(ApprovalResponse{"a1", "deny"}));

  tandri::Command pull;
  pull.mutable_history_pull()->set_session_id("s3");
  pull.mutable_history_pull()->set_before_ts(99);
  pull.mutable_history_pull()->set_limit(20);
  EXPECT_EQ(command_to_message(pull.SerializeAsString()), BleMessage(HistoryPull{"s3", 99, 20}));

  tandri::Command pet;
  pet.mutable_set_active_pet()->set_pet_id("cat");
  pet.mutable_set_active_pet()->set_user_pet_id(-8);
  EXPECT_EQ(command_to_message(pet.SerializeAsString()), BleMessage(SetActivePet{"cat", -8}));

  tandri::Command bodyless;
  // A request id alone is a valid Command but names no action, so there is no message for it.
  bodyless.set_request_id("r4");
  EXPECT_EQ(command_to_message(bodyless.SerializeAsString()), std::nullopt);
  // 0x0A opens the request id, and 0xFF is a length byte that announces a further byte. The input
  // ends there, so decoding gives nothing.
  EXPECT_EQ(command_to_message(std::string("\x0a\xff", 2)), std::nullopt);
}
