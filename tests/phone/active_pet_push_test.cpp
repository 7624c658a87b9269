// The active pet told to the phone: the type-7 envelope as it leaves, and the one log line
// of a failed delivery.
#include <gtest/gtest.h>

#include "core/log.h"
#include "phone/remote_control.h"
#include "phone/send_rig.h"

using namespace nimbet;
using Bytes = std::vector<uint8_t>;

// The first two bytes are the type, 7, and the flags. The rest is protobuf: 0A 03 and "cat" are
// field 1 with its length, 10 07 is field 2 with the pet's number. A number of 0 is left out, so
// "blob" ends after its name.
TEST(PushActivePetToPhone, TheEnvelopeAsItLeaves) {
  struct Case {
    std::string id;
    int64_t user_pet_id;
    Bytes want;
  } cases[] = {
      {"cat", 7, {0x07, 0x00, 0x0A, 0x03, 0x63, 0x61, 0x74, 0x10, 0x07}},
      {"blob", 0, {0x07, 0x00, 0x0A, 0x04, 0x62, 0x6C, 0x6F, 0x62}},
  };
  for (const auto& c : cases) {
    test::SendRig rig;
    rig.relay_up();
    rig.run(phone::push_active_pet_to_phone(rig.ble, c.id, c.user_pet_id));
    ASSERT_EQ(rig.relayed.size(), 1u);
    EXPECT_EQ(rig.relayed[0].envelope, c.want);
    EXPECT_EQ(rig.relayed[0].push_class, 0);
  }
  // Sealed on a paired link.
  test::SendRig rig;
  rig.relay_up();
  rig.paired();
  rig.run(phone::push_active_pet_to_phone(rig.ble, "cat", 7));
  auto got = rig.relay_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 7);
  EXPECT_EQ(got[0].flags, 0x04);
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \x03 escape.
  EXPECT_EQ(got[0].payload, std::string("\x0A\x03" "cat\x10\x07"));
}

TEST(PushActivePetToPhone, AFailedDeliveryIsOneInfoLine) {
  test::SendRig rig;
  log::Capture cap;
  rig.run(phone::push_active_pet_to_phone(rig.ble, "cat", 7));
  EXPECT_TRUE(rig.relayed.empty());
  // The loop checks the level only of a matching line, so without this flag a missing line would
  // pass.
  bool found = false;
  for (const auto& e : cap.entries()) {
    if (e.text != "[zededu] active-pet push not delivered: no link up (BLE down, relay not connected)") continue;
    found = true;
    EXPECT_EQ(e.level, spdlog::level::info);
  }
  EXPECT_TRUE(found);
}
