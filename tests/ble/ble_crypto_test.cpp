/*
 * Checks the link cipher against fixed outputs, round trips and tampered input, then checks how
 * the data key follows from the pairing secret, is kept and is dropped. The cipher tests need no
 * link: they seal bytes, open them again and compare. The key test runs on one fake link whose
 * pairing store holds both the secret and the kept key. Its steps build on each other and must
 * stay in order, and captured log lines show when a key was really derived.
 */
#include <gtest/gtest.h>

#include "ble/ble_crypto.h"
#include "ble/test_bytes.h"
#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::ble;
using nimbet::test::bytes_of;
using nimbet::test::hex;
using nimbet::test::unhex;

namespace {

DataKey key_of(uint8_t first) {
  DataKey k;
  // Bytes count up from the given value, so key_of(0) is 00..1f as the fixed vector needs, and
  // key_of(7) and key_of(8) differ in every byte.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

}  // namespace

// Computed once with python3-cryptography's ChaCha20Poly1305 (key 00..1f, nonce 00..0b, no
// associated data).
TEST(LinkCipher, MatchesAnIndependentImplementation) {
  const DataKey key = key_of(0);
  const auto nonce = unhex("000102030405060708090a0b");
  // The span only views the nonce vector, which must outlive it.
  const std::span<const uint8_t, kSealNonceBytes> n(nonce.data(), kSealNonceBytes);
  const auto text = bytes_of(R"({"type":"approval_response","id":"t1","decision":"allow"})");
  const auto sealed = detail::seal_with_nonce(key, n, text);
  ASSERT_TRUE(sealed);
  // The sealed form is nonce, ciphertext, tag: 12 + 57 + 16 = 85 bytes, so 170 hex digits that
  // start with the nonce itself.
  EXPECT_EQ(hex(*sealed),
            "000102030405060708090a0bf2d97c795972877a95e24f83ea727802a52fc0822204c2d795f20de957a9c21ed6a258c2c43293fc"
            "52511fab0cfbe10144a6c8189147cfb96fffd8e71f646f38a04e7faa0ae358a30f");
  EXPECT_EQ(open_sealed(key, *sealed), text);
  const auto empty = detail::seal_with_nonce(key, n, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "000102030405060708090a0b295a498b8841a1c5f55d4d606f731159");
}

TEST(LinkCipher, SealsWithFreshNoncesAndOpensOnlyTheUntouchedPayload) {
  const DataKey key = key_of(7);
  const auto text = bytes_of("state frame payload");
  const auto a = seal_payload(key, text);
  const auto b = seal_payload(key, text);
  ASSERT_TRUE(a && b);
  // 28 is the 12-byte nonce plus the 16-byte tag, so these 19 bytes of text seal to 47.
  EXPECT_EQ(a->size(), text.size() + 28);
  // Key and text are the same, so only the nonce can make the two differ. ChaCha20 needs that: a
  // nonce used twice under one key gives away the XOR of the texts.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(open_sealed(key, *a), text);
  EXPECT_EQ(open_sealed(key, *b), text);

  const auto empty = seal_payload(key, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  // An empty message opens to a present but empty vector, which callers must tell apart from the
  // missing value of a failed open.
  const auto opened = open_sealed(key, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // Too short, another key, any single flipped bit of nonce, ciphertext or tag: nothing.
  for (std::size_t n : {27u, 12u, 0u}) EXPECT_FALSE(open_sealed(key, std::vector<uint8_t>(a->begin(), a->begin() + n)));
  EXPECT_FALSE(open_sealed(key_of(8), *a));
  // Goes through all 47 * 8 = 376 bits; bit 100, for example, is mask 0x10 in byte 12, the first
  // ciphertext byte.
  for (std::size_t bit = 0; bit < a->size() * 8; ++bit) {
    auto bad = *a;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(open_sealed(key, bad)) << "bit " << bit;
  }
}

TEST(DataKey, DerivedOnceWhileASecretExistsAndWarnedEveryTimeWithout) {
  test::FakeLink link;
  log::Capture cap;
  // Reads the capture afresh on each call and keeps only the crypto target, so lines logged
  // elsewhere cannot upset the counts.
  const auto lines = [&] {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
    for (const auto& e : cap.entries()) {
      if (e.target == kCryptoLogTarget) out.emplace_back(e.level, e.text);
    }
    return out;
  };
  const std::string none = "[NT_TRACE][crypto] no pairing secret - data frames sent UNENCRYPTED";
  const std::string derived = "[NT_TRACE][crypto] data key derived - data channel encrypted";
  using L = spdlog::level::level_enum;

  EXPECT_EQ(ensure_data_key(*link.manager), std::nullopt);
  EXPECT_EQ(ensure_data_key(*link.manager), std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::pair<L, std::string>>{{L::warn, none}, {L::warn, none}}));

  // A secret: derived and logged once, then the same key silently; a new link derives again.
  cap.clear();
  PairingStore& store = *link.manager->pairing();
  Secret first;
  first.fill(1);
  ASSERT_TRUE(store.save_pairing_secret(first));
  const auto k1 = ensure_data_key(*link.manager);
  ASSERT_TRUE(k1);
  EXPECT_EQ(*k1, derive_data_key(first));
  EXPECT_EQ(ensure_data_key(*link.manager), k1);
  EXPECT_EQ(lines(), (std::vector<std::pair<L, std::string>>{{L::info, derived}}));
  // Drops the key but keeps the secret, so the next call derives an equal key and logs a second
  // line.
  store.forget_data_key();
  EXPECT_EQ(ensure_data_key(*link.manager), k1);
  EXPECT_EQ(lines().size(), 2u);

  // A secret saved or cleared takes its key with it at once, on the link in use too.
  Secret second;
  second.fill(2);
  ASSERT_TRUE(store.save_pairing_secret(second));
  // A kept key that outlived its secret would come back here as k1.
  EXPECT_EQ(ensure_data_key(*link.manager), derive_data_key(second));
  ASSERT_TRUE(store.clear_pairing_secret());
  EXPECT_EQ(ensure_data_key(*link.manager), std::nullopt);
}
