// The handshake against the simulated phone: hello, the replies and their failures, the
// account check, pairing with a code, and what reaches the dispatcher before and after the
// phone proved the secret.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "ble/ble_commands.h"
#include "ble/phone_rig.h"
#include "core/log.h"
#include "proto/tandri.pb.h"

using namespace nimbet;
using namespace nimbet::ble;
using namespace std::chrono_literals;
using platform::FakeOutcome;
using test::PhoneRig;
using test::SimPhone;

namespace {

// A key derived from a code, in the form both sides hold once paired. Tests that start out paired
// use it instead of going through a pairing first.
const SimPhone::Key kKnown = SimPhone::secret_of_code("135790");

tandri::Command approval_command(const std::string& id) {
  tandri::Command c;
  c.mutable_approval_response()->set_id(id);
  c.mutable_approval_response()->set_decision("allow");
  return c;
}

std::vector<std::string> session_lines(const log::Capture& cap) { return cap.texts(kSessionLogTarget); }

// Looks for the exact text anywhere among the session lines, so other lines and their order do not
// matter.
bool has_line(const log::Capture& cap, const std::string& line) {
  const auto lines = session_lines(cap);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Both sides hold the same secret; the desktop's is owned by `owner` when given.
void share_secret(PhoneRig& rig, std::optional<std::string> owner = std::nullopt) {
  // A failed ASSERT in a helper leaves just the helper. The test itself would carry on, with the
  // failure recorded and the phone still without its secret.
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kKnown));
  if (owner) {
    ASSERT_TRUE(rig.pairing->write_secret_owner(owner));
  }
  rig.phone.set_secret(kKnown);
}

// Starts the link together with its handshake, then lets the handshake come to an end and returns
// its status. It suits scripts in which nothing needs to be typed along the way.
Status run_handshake(PhoneRig& rig) {
  rig.start_link();
  return rig.finish_link();
}

}  // namespace

TEST(Handshake, HelloCarriesTheDesktopsFactsInByteOrder) {
  for (bool signed_in : {false, true}) {
    PhoneRig rig;
    if (signed_in) {
      rig.account->write([](account::AccountState& s) {
        // The spaces are deliberate: the hello carries the account id exactly as stored, without
        // trimming.
        s.persisted.user_id = " 42 ";
        s.persisted.device_uuid = "dev-1";
      });
    }
    // Without an answer the handshake stays waiting after the hello, so the first envelope can be
    // examined on its own.
    rig.phone.set_script({.answer = SimPhone::Answer::Silence});
    log::Capture cap;
    rig.start_link();
    const auto hello = rig.phone.envelopes().at(0);
    ASSERT_EQ(hello.at(0), 0);
    ASSERT_EQ(hello.at(1), 0);
    // Skips the type and flags bytes, both just checked to be 0, which mark plain JSON.
    const std::string text(hello.begin() + 2, hello.end());
    const std::string ids = signed_in ? R"("account_id":" 42 ","device_uuid":"dev-1")" : R"("account_id":null,"device_uuid":null)";
    // The whole text must match, so the keys have to come in byte order with no spaces or extra
    // fields. The nonce is 22 Base64 characters and two padding signs, which makes 16 bytes.
    const std::regex form("\\{" + ids + R"(,"need_pair":true,"nonce":"[A-Za-z0-9+/]{22}==","pairing_id":")" +
                          rig.pairing->pairing_id() + R"(","type":"hello","v":2\})");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=hello_sent need_pair=true desktop_has_secret=false"));
  }
}

TEST(Handshake, FailuresEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    SimPhone::Script script;
    bool desktop_secret;
    std::string error;
    std::optional<std::string> line;
  };
  // A MAC of the wrong length gives the same error as a wrong one. The bad nonce is reached after
  // mac_verified is logged: the phone's MAC is checked first, and its nonce is decoded later.
  const std::vector<Case> cases = {
      {"phone busy", {.answer = SimPhone::Answer::HsError, .hs_reason = "busy"}, true, "iOS rejected handshake: busy",
       "[NT_TRACE][desktop_ble:handshake] phase=reply_received kind=HsError"},
      {"wrong mac", {.wrong_mac = true}, true, "invalid mac",
       "[NT_TRACE][desktop_ble:handshake] phase=mac_verify_failed is_pairing=false reason=secret_mismatch "
       "hint=forget_and_repair err=invalid mac"},
      {"31-byte mac", {.short_mac = true}, true, "invalid mac", std::nullopt},
      {"phone nonce not Base64", {.bad_nonce = true}, true, "base64 decode: ",
       "[NT_TRACE][desktop_ble:handshake] phase=mac_verified is_pairing=false"},
      {"no usable secret", {}, false, "no shared secret \u2014 start pairing first",
       "[NT_TRACE][desktop_ble:handshake] phase=no_secret reason=no_account_usable_secret hint=repair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneRig rig;
    // The phone holds the secret in each case. Whether the desktop has it too depends on the case,
    // so the last one fails on the desktop's side.
    rig.phone.set_secret(kKnown);
    if (c.desktop_secret) {
      ASSERT_TRUE(rig.pairing->save_pairing_secret(kKnown));
    }
    rig.phone.set_script(c.script);
    log::Capture cap;
    const Status result = run_handshake(rig);
    ASSERT_FALSE(result);
    // An expected text ending in a colon and a space is compared as a prefix, because the
    // decoder's own message follows it.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    if (c.line) {
      EXPECT_TRUE(has_line(cap, *c.line));
    }
    EXPECT_EQ(rig.phone.json_of_type("verify").size(), 0u) << "nothing answers a failed check";
    EXPECT_EQ(rig.phone.envelopes().size(), 1u) << "only the hello went out";
    // A failed handshake must not tie the secret to an account.
    EXPECT_FALSE(std::filesystem::exists(rig.pairing->owner_path()));
  }
}

TEST(Handshake, NoReplyClosedChannelAndOtherKinds) {
  {
    PhoneRig rig;
    rig.phone.set_script({.answer = SimPhone::Answer::Silence});
    log::Capture cap;
    rig.start_link();
    // One millisecond short of the limit the handshake is still open, and the next step ends it.
    // This pins the wait at exactly 8 s.
    rig.advance(7999ms);
    EXPECT_FALSE(rig.handshake->done);
    rig.advance(1ms);
    EXPECT_EQ(rig.finish_link(), fail("handshake timeout (iOS did not reply)"));
    EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=timeout reason=ios_no_reply within=8s"));
  }
  {
    PhoneRig rig;
    rig.phone.set_script({.answer = SimPhone::Answer::Silence});
    log::Capture cap;
    rig.start_link();
    rig.phone.peripheral->end_notifications();  // the link drops: handshake_tx is emptied
    rig.settle();
    // Read directly without moving the timer: losing the channel ends the handshake at once and
    // not through the 8 s limit.
    EXPECT_EQ(*rig.handshake->value, fail("handshake channel closed"));
    EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=channel_closed"));
  }
  {
    PhoneRig rig;
    rig.phone.set_script({.answer = SimPhone::Answer::Silence});
    rig.start_link(false);
    // Queued before the hello went out: it counts as the reply.
    rig.replies->try_send(boost::system::error_code(), wire::BleMessage(wire::Disconnect{"bye"}));
    log::Capture cap;
    // Started by hand because start_link(false) left it out. The message thus lies in the channel
    // before the hello is even written.
    rig.handshake = rig.start(session_handshake(rig.ble, rig.replies, rig.verified));
    EXPECT_EQ(rig.finish_link(), fail(R"(unexpected handshake reply: Disconnect { reason: "bye" })"));
    EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=reply_received kind=Disconnect"));
  }
  {
    PhoneRig rig;
    // Makes the very first write fail, so the error carries the name of the step in front of the
    // text from the peripheral.
    rig.phone.peripheral->on_write(FakeOutcome::failing("gatt write refused"));
    EXPECT_EQ(run_handshake(rig), fail("send hello: gatt write refused"));
  }
}

TEST(Handshake, AccountsMustAgreeOnEitherReply) {
  struct Case {
    std::optional<std::string> desktop;
    std::optional<std::string> phone;
    std::optional<std::string> reason;
  };
  // Ids are trimmed before comparison, but their case counts: u1 with spaces around it agrees with
  // u1, while U1 does not. An id made of spaces is treated as not signed in, and two sides without
  // an account agree.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"u1", " u1 ", std::nullopt},
      {"u1", "U1", "account_mismatch"},
      {"u1", std::nullopt, "ios_not_logged_in"},
      {"u1", "  ", "ios_not_logged_in"},
      {std::nullopt, "u1", "desktop_not_logged_in"},
  };
  for (auto answer : {SimPhone::Answer::HelloAck, SimPhone::Answer::Pair}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.desktop.value_or("-") + " / " + c.phone.value_or("-"));
      PhoneRig rig;
      rig.sign_in(c.desktop);
      share_secret(rig);
      // A Pair reply needs a code. One that is already pending is used straight away, so the runs
      // with that answer do not stop to wait for the user.
      rig.pairing->set_pending_code("123456");
      rig.phone.set_script({.answer = answer, .account_id = c.phone});
      log::Capture cap;
      const Status result = run_handshake(rig);
      if (!c.reason) {
        EXPECT_TRUE(result) << result.error();
        continue;
      }
      EXPECT_EQ(result, fail(*c.reason));
      // The phone is told why, in an hs_error with the same reason text that the handshake returns
      // on the desktop.
      const auto errors = rig.phone.json_of_type("hs_error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].dump(), R"({"reason":")" + *c.reason + R"(","type":"hs_error","v":2})");
      EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=account_rejected reason=" + *c.reason));
    }
  }
}

TEST(Handshake, HelloAckVerifiesBothWaysAndRecordsAnOwnerOnlyWhereNoneIs) {
  struct Case {
    std::optional<std::string> account;
    std::optional<std::string> owner_before;
    std::optional<std::string> owner_after;
  };
  // Without an account there is no owner to record; with one, a missing owner is filled in; an
  // owner that already matches stays.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, std::nullopt},
                                         {"u7", std::nullopt, "u7"},
                                         {"u7", "u7", "u7"}}) {
    PhoneRig rig;
    rig.sign_in(c.account);
    share_secret(rig, c.owner_before);
    rig.phone.set_script({.account_id = c.account});
    log::Capture cap;
    ASSERT_TRUE(run_handshake(rig));
    EXPECT_EQ(rig.phone.verify_accepted(), 1);
    const auto verify = rig.phone.json_of_type("verify").at(0);
    // 44 Base64 characters are what a 32-byte MAC takes up, padding included.
    EXPECT_EQ(verify["mac"].get<std::string>().size(), 44u);
    EXPECT_EQ(verify.dump().rfind(R"({"mac":")", 0), 0u);
    EXPECT_EQ(rig.pairing->read_secret_owner(), c.owner_after);
    EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=mac_verified is_pairing=false"));
    EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=hello_sent need_pair=false desktop_has_secret=true"));
  }
}

TEST(Handshake, PairingWithTheCodeTheUserTypes) {
  PhoneRig rig;
  rig.sign_in("u9");
  // An owner left over from another account while no secret is stored. The pairing has to replace
  // it and not be stopped by it.
  ASSERT_TRUE(rig.pairing->write_secret_owner("someone else"));
  rig.phone.show_code("482913");
  rig.phone.set_script({.answer = SimPhone::Answer::Pair, .account_id = "u9"});
  rig.start_link();
  // The desktop has no code yet, so the handshake stops here. The status below reports this as a
  // pending pair handshake without a pending code.
  EXPECT_FALSE(rig.handshake->done);
  auto status = rig.run(pair_status(*rig.pairing, rig.ble));
  EXPECT_EQ(status.dump(), R"({"has_secret":false,"pending_code":null,"pending_pair_handshake":true})");
  // One second before the 60 s wait for the code runs out, and far past the 8 s allowed for the
  // phone's reply, which no longer applies at this stage.
  rig.advance(59s);
  EXPECT_TRUE(rig.run(pair_submit_code(*rig.pairing, rig.ble, "482913")));
  ASSERT_TRUE(rig.finish_link());
  EXPECT_EQ(rig.phone.verify_accepted(), 1);
  // Both sides derive the key from the same six digits, so they end up with equal secrets although
  // the key itself is never typed in.
  EXPECT_EQ(rig.phone.secret(), SimPhone::secret_of_code("482913"));
  EXPECT_EQ(rig.pairing->pairing_secret(), SimPhone::secret_of_code("482913"));
  EXPECT_EQ(rig.pairing->read_secret_owner(), "u9");
  // The file holds the raw key of 32 bytes, without any text encoding around it.
  EXPECT_EQ(std::filesystem::file_size(rig.pairing->secret_path()), 32u);
}

TEST(Handshake, APendingCodeIsUsedAtOnceAndKeptUntilAPairingSucceeds) {
  PhoneRig rig;
  ASSERT_TRUE(rig.pairing->write_secret_owner("old"));
  rig.phone.show_code("111111");
  rig.phone.set_script({.answer = SimPhone::Answer::Pair});
  // Not the code the phone shows. Since a code is pending, the handshake takes it without waiting
  // and fails on the MAC.
  rig.pairing->set_pending_code("999999");
  EXPECT_EQ(run_handshake(rig), fail("invalid mac"));
  // A failed pairing keeps the code. It is cleared only after a success, as the second run shows.
  EXPECT_EQ(rig.pairing->pending_code(), "999999");
  rig.pairing->set_pending_code("111111");
  ASSERT_TRUE(run_handshake(rig));
  EXPECT_EQ(rig.pairing->pending_code(), std::nullopt);
  // The secret is new and nobody is signed in, so the old owner entry has to go; left in place, it
  // would tie the new secret to the wrong account.
  EXPECT_FALSE(std::filesystem::exists(rig.pairing->owner_path())) << "nobody signed in: no owner";
}

TEST(Handshake, TheCodeWaitEndsAfterSixtySecondsOrWhenPairingIsCancelled) {
  {
    PhoneRig rig;
    rig.phone.set_script({.answer = SimPhone::Answer::Pair});
    rig.start_link();
    // Again one millisecond short of the limit, so the two steps together pin the wait at 60 s.
    rig.advance(59999ms);
    EXPECT_FALSE(rig.handshake->done);
    rig.advance(1ms);
    EXPECT_EQ(rig.finish_link(), fail("pairing code input timed out"));
  }
  {
    PhoneRig rig;
    rig.ble.auto_reconnect().set(true);
    rig.phone.set_script({.answer = SimPhone::Answer::Pair});
    rig.start_link();
    rig.run(pair_cancel(*rig.pairing, rig.ble));
    // Cancelling closes the channel the handshake is waiting on, so it ends with its own error and
    // without any timer step.
    EXPECT_EQ(*rig.handshake->value, fail("pair code channel closed"));
    // Cancelling also switches auto-reconnect off, which would otherwise let the reconnect loop
    // start another attempt.
    EXPECT_FALSE(rig.ble.auto_reconnect().get());
  }
}

TEST(Handshake, RepeatedPairRepliesWhileTheCodeIsAwaitedDoNotStallTheLink) {
  PhoneRig rig;
  // Seven replies against a channel that holds four. While the handshake waits for the code it
  // reads no more of them, so the surplus must be dropped and not waited on.
  rig.phone.set_script({.answer = SimPhone::Answer::Pair, .copies = 7});
  rig.phone.show_code("654321");
  rig.start_link();
  rig.clock.advance(3s);
  rig.phone.send_ping();
  rig.settle();
  // The ping was read and stamped at the new time, so the receive loop is not stuck behind the
  // repeated replies.
  EXPECT_EQ(rig.ble.last_rx().get(), rig.clock.mono());
  EXPECT_TRUE(rig.run(pair_submit_code(*rig.pairing, rig.ble, "654321")));
  EXPECT_TRUE(rig.finish_link());
  EXPECT_EQ(rig.phone.verify_accepted(), 1);
}

TEST(Handshake, OnlyAPhoneThatProvedTheSecretReachesTheDispatcher) {
  PhoneRig rig;
  share_secret(rig);
  rig.start_link(false);
  // Sealed with the right key, yet sent before the MAC check.
  rig.phone.send_command(approval_command("before"), true);
  // A correct seal is not enough while the MAC check is outstanding. The command is dropped and
  // not held back, since it does not turn up after the handshake either.
  EXPECT_TRUE(rig.received().empty());
  // The handshake sets the shared verified flag that the running receive loop consults, so the
  // same link starts to pass commands without being restarted.
  rig.handshake = rig.start(session_handshake(rig.ble, rig.replies, rig.verified));
  ASSERT_TRUE(rig.finish_link());
  rig.phone.send_command(approval_command("after"), true);
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::ApprovalResponse{"after", "allow"}}));
}

TEST(PhoneLinkEndToEnd, PairsWithTheShownCodeThenRecognisesThePhone) {
  PhoneRig rig;
  rig.sign_in("u5");
  rig.phone.show_code("307142");
  rig.phone.set_script({.answer = SimPhone::Answer::Pair, .account_id = "u5"});
  rig.start_link();
  // The handshake is already waiting for a code at this point, so the submitted one goes straight
  // to it.
  EXPECT_TRUE(rig.run(pair_submit_code(*rig.pairing, rig.ble, "307142")));
  ASSERT_TRUE(rig.finish_link());
  // Checked first, because two missing secrets would also compare equal in the next line.
  ASSERT_TRUE(rig.phone.secret());
  EXPECT_EQ(rig.pairing->pairing_secret(), rig.phone.secret());
  rig.phone.send_command(approval_command("first"), true);
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::ApprovalResponse{"first", "allow"}}));

  // The link drops; the next one is recognised by its secret, no code asked.
  rig.phone.peripheral->end_notifications();
  rig.settle();
  // Stops what is left of the first link's tasks before start_link brings up new ones, so that
  // nothing old acts on the new link.
  abort_link_tasks(rig.ble);
  // The phone now answers as one that knows the desktop. No code is submitted in this half, so the
  // handshake has to succeed on the stored secret alone.
  rig.phone.set_script({.answer = SimPhone::Answer::HelloAck, .account_id = "u5"});
  log::Capture cap;
  rig.start_link();
  ASSERT_TRUE(rig.finish_link());
  EXPECT_TRUE(has_line(cap, "[NT_TRACE][desktop_ble:handshake] phase=hello_sent need_pair=false desktop_has_secret=true"));
  // The count runs over both links: one accepted verify from the pairing and one from this
  // handshake.
  EXPECT_EQ(rig.phone.verify_accepted(), 2);
  rig.phone.send_command(approval_command("second"), true);
  // Plain JSON passes as well as the sealed command, because what counts here is that the phone
  // has proved the secret on this link.
  rig.phone.send_json(R"({"type":"approval_response","id":"plain","decision":"allow"})");
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::ApprovalResponse{"second", "allow"},
                                                           wire::ApprovalResponse{"plain", "allow"}}));
}
