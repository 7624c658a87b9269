/*
 * Checks the pairing state kept on disk and in memory, and the cryptography built on it. The store
 * tests that touch files work in a temporary folder: they put files in place, load or build a
 * store, then compare what it holds with what is left on disk, including when a write or removal
 * fails. The derivation tests follow the chain from the pairing code to a secret, and from that to
 * the data key and the MACs of both directions, against fixed values. The rest pins strict Base64
 * decoding and the exact texts of crypto errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "ble/test_bytes.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::ble;
using nimbet::test::bytes_of;
using nimbet::test::hex;
using nimbet::test::unhex;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are written before the
// caller loads a store. The parent folder must exist already, because a failed open is not
// reported here.
void put(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

Secret secret_of(uint8_t b) {
  Secret s;
  s.fill(b);
  return s;
}

// Dereferences the read result unchecked, so call it only where the file must exist.
std::string file_text(const fs::path& p) { return *files::read_file(p); }

}  // namespace

// A secret counts only at exactly 32 bytes: 31 and 33 are refused, not padded or cut. A bad file
// is neither logged nor rewritten, and loading still returns a store, just without a secret.
TEST(PairingStore, LoadsOnlyAWholeSecretAndLeavesBadFilesAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: missing; "<dir>": a folder in its place
    bool loaded;
  } cases[] = {
      {"32 bytes", std::string(32, '\x07'), true},
      {"31 bytes", std::string(31, '\x07'), false},
      {"33 bytes", std::string(33, '\x07'), false},
      {"unreadable", "<dir>", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / "pair_secret.bin";
    // An empty optional equals no string, so the missing case skips both branches and leaves no
    // file.
    if (c.file == "<dir>") {
      fs::create_directories(path);
    } else if (c.file) {
      put(path, *c.file);
    }
    log::Capture cap;
    auto store = load_pairing_store(dir.path());
    EXPECT_EQ(store->pairing_secret().has_value(), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(*store->pairing_secret(), secret_of(7));
    }
    EXPECT_TRUE(cap.texts(kPairingLogTarget).empty());
    if (c.file && c.file != "<dir>") {
      EXPECT_EQ(file_text(path), *c.file);  // left as it was
    }
  }
}

// An id is trimmed and lowercased in memory but keeps its notation: braces, a urn prefix or absent
// hyphens stay as they are. The file keeps its old bytes, so the same clean-up happens again at
// the next load. Text that is not a UUID is replaced by a new id, in memory and on disk.
TEST(PairingStore, PairingIdIsKeptInItsOwnFormOrReplacedByANewOne) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> id;  // none: a new id is written
  } cases[] = {
      {"upper case with blanks", " 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D ", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {"braced", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"},
      {"simple", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D\n", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"},
      {"urn", "URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {"not a uuid", "not-a-uuid", std::nullopt},
      {"one digit short", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / "pairing_id.txt";
    if (c.file) put(path, *c.file);
    auto store = load_pairing_store(dir.path());
    if (c.id) {
      EXPECT_EQ(store->pairing_id(), *c.id);
      EXPECT_EQ(file_text(path), *c.file);  // not rewritten
      continue;
    }
    // A new id has 32 hex digits in groups of 8-4-4-4-12 plus 4 hyphens, 36 characters. Index 14
    // opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the fourth,
    // whose top bits 10 allow only 8, 9, a or b.
    const auto& id = store->pairing_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid_text(id));
    EXPECT_EQ(id[14], '4');                                       // version 4
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);  // RFC variant
    EXPECT_EQ(file_text(path), id);
    // The next start keeps it.
    EXPECT_EQ(load_pairing_store(dir.path())->pairing_id(), id);
  }
}

// Failing to save the id does not fail the load: the store still carries a full-length id, and a
// single warning says why it was not kept.
TEST(PairingStore, AnIdThatCannotBeWrittenIsWarnedOnceAndUsed) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "pairing_id.txt" / "in-the-way");  // runs as root in CI: a folder, not a mode
  log::Capture cap;
  auto store = load_pairing_store(dir.path());
  EXPECT_EQ(store->pairing_id().size(), 36u);
  const auto lines = cap.texts(kPairingLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("failed to persist BLE pairing id: ")) << lines[0];
  const auto entries = cap.entries();
  for (const auto& e : entries) {
    // The texts carry no level, so it is looked up in the full entries; those of other targets are
    // passed over.
    if (e.target == kPairingLogTarget) {
      EXPECT_EQ(e.level, spdlog::level::warn);
    }
  }
}

// A secret is usable if it exists and either has no owner or its owner equals the given account.
// Both names are trimmed first, and blanks alone count as no name: an owner of blanks lets u9 in,
// while an account of blanks does not match u1. Case matters, so U1 is not u1.
TEST(PairingStore, UsableSecretFollowsTheOwner) {
  struct Case {
    const char* name;
    bool secret;
    std::optional<std::string> owner_file;  // none: no file
    std::optional<std::string> account;
    bool usable;
  } cases[] = {
      {"no secret", false, std::nullopt, "u1", false},
      {"no owner, no account", true, std::nullopt, std::nullopt, true},
      {"no owner, an account", true, std::nullopt, "u1", true},
      {"owner of blanks counts as none", true, " \n\t ", "u9", true},
      {"owner, no account", true, "u1", std::nullopt, false},
      {"owner, empty account", true, "u1", "  ", false},
      {"same account with blanks", true, "u1", " u1 ", true},
      {"owner file with blanks", true, " u1\n", "u1", true},
      {"other case", true, "U1", "u1", false},
      {"other account", true, "u1", "u2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.owner_file) put(dir.path() / "pair_secret_owner.txt", *c.owner_file);
    // The secret is handed straight to the constructor, so no secret file is needed; only the
    // owner comes from disk.
    PairingStore store(dir.path(), "id", c.secret ? std::optional(secret_of(1)) : std::nullopt);
    EXPECT_EQ(store.has_usable_secret(c.account), c.usable);
  }
}

TEST(PairingStore, OwnerFileIsWrittenTrimmedAndRemovedWhenBlank) {
  test::TempDir dir;
  // Neither folder level exists yet, so writing the owner has to create both.
  PairingStore store(dir.path() / "new" / "folder", "id", std::nullopt);
  ASSERT_TRUE(store.write_secret_owner("  u1 \n"));
  EXPECT_EQ(file_text(store.owner_path()), "u1");
  EXPECT_EQ(store.read_secret_owner(), "u1");
  // A blank owner removes the file instead of leaving an empty one.
  ASSERT_TRUE(store.write_secret_owner("   "));
  EXPECT_FALSE(fs::exists(store.owner_path()));
  EXPECT_TRUE(store.write_secret_owner(std::nullopt));  // already gone: success
  EXPECT_EQ(store.read_secret_owner(), std::nullopt);
}

TEST(PairingStore, SaveWritesAPrivateFileThenTheSecretThenDropsThePendingCode) {
  test::TempDir dir;
  PairingStore store(dir.path() / "sub", "id", std::nullopt);
  fs::create_directories(dir.path() / "sub");
  // An old file with other content and a wider mode shows that saving replaces both. If the 0644
  // mode survived, other local users could read the new secret.
  put(store.secret_path(), "old file readable by others");
  fs::permissions(store.secret_path(), fs::perms(0644));
  store.set_pending_code("123456");

  ASSERT_TRUE(store.save_pairing_secret(secret_of(9)));
  // The mask keeps only the nine permission bits; 0600 gives read and write to the owner alone.
  EXPECT_EQ(fs::status(store.secret_path()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(file_text(store.secret_path()), std::string(32, '\x09'));
  EXPECT_EQ(store.pairing_secret(), secret_of(9));
  EXPECT_EQ(store.pending_code(), std::nullopt);
  // A new start reads it back.
  EXPECT_EQ(load_pairing_store(dir.path() / "sub")->pairing_secret(), secret_of(9));

  // A folder that cannot be made: an Io error, nothing held.
  put(dir.path() / "file", "x");
  // A regular file stands where a parent folder is needed, which stops even root. The failed save
  // must leave the store as it was: no secret in memory that the disk lacks, and the pending code
  // still there.
  PairingStore blocked(dir.path() / "file" / "sub", "id", std::nullopt);
  blocked.set_pending_code("654321");
  auto r = blocked.save_pairing_secret(secret_of(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("io: ")) << r.error().text();
  EXPECT_EQ(blocked.pairing_secret(), std::nullopt);
  EXPECT_EQ(blocked.pending_code(), "654321");
}

TEST(PairingStore, ClearingRemovesBothFilesAndStopsAtTheFirstFailure) {
  {
    test::TempDir dir;
    PairingStore store(dir.path(), "id", secret_of(3));
    // Files that do not exist count as cleared.
    EXPECT_TRUE(store.clear_secret_files());  // neither file: success
    put(store.secret_path(), std::string(32, 'x'));
    put(store.owner_path(), "u1");
    ASSERT_TRUE(store.clear_pairing_secret());
    EXPECT_FALSE(fs::exists(store.secret_path()));
    EXPECT_FALSE(fs::exists(store.owner_path()));
    EXPECT_EQ(store.pairing_secret(), std::nullopt);
  }
  {
    // The secret file cannot be removed (a folder with content in its place): the owner
    // file stays and so does the secret in memory.
    test::TempDir dir;
    PairingStore store(dir.path(), "id", secret_of(3));
    // The child matters: std::filesystem::remove deletes an empty folder and succeeds, but fails
    // on one with content.
    fs::create_directories(store.secret_path() / "x");
    put(store.owner_path(), "u1");
    // The order is secret file, owner file, then memory. If the owner went first and the secret
    // file stayed, the leftover secret would have no owner and so be usable by any account.
    auto r = store.clear_pairing_secret();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with("io: ")) << r.error().text();
    EXPECT_TRUE(fs::exists(store.owner_path()));
    EXPECT_EQ(store.pairing_secret(), secret_of(3));
  }
}

TEST(PairingStore, PendingCode) {
  // The pending code needs no disk, so a folder that does not exist does no harm. A second code
  // replaces the first, and cancelling clears it.
  PairingStore store("/nonexistent", "id", std::nullopt);
  EXPECT_EQ(store.pending_code(), std::nullopt);
  store.set_pending_code("111111");
  store.set_pending_code("222222");
  EXPECT_EQ(store.pending_code(), "222222");
  store.cancel_pending_pairing();
  EXPECT_EQ(store.pending_code(), std::nullopt);
}

// ---- derivations against independent computations -----------------------------------------

TEST(Derivation, HmacMatchesRfc4231) {
  // Keys of 20, 4 and 131 bytes cover both sides of SHA-256's 64-byte block; the shorter ones are
  // padded with zeros up to it.
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  } cases[] = {
      {test::repeat(0x0b, 20), bytes_of("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {test::repeat(0xaa, 20), test::repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {test::repeat(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
}

TEST(Derivation, HkdfMatchesRfc5869) {
  // Each input is a run of 80 consecutive byte values, ending at 0x4f, 0xaf and 0xff, so the casts
  // lose nothing.
  std::vector<uint8_t> ikm80, salt80, info80;
  for (int i = 0; i < 80; ++i) {
    ikm80.push_back(static_cast<uint8_t>(i));
    salt80.push_back(static_cast<uint8_t>(0x60 + i));
    info80.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  // HKDF makes its output in 32-byte blocks and cuts the last one: 42 bytes take two blocks (32 +
  // 10) and 82 bytes take three (32 + 32 + 18), so the chaining from block to block is covered.
  struct Case {
    std::vector<uint8_t> salt, ikm, info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {unhex("000102030405060708090a0b0c"), test::repeat(0x0b, 22), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {salt80, ikm80, info80, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{}, test::repeat(0x0b, 22), {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
  // Expand alone, from test case 1's pseudorandom key.
  EXPECT_EQ(hex(hkdf_expand_sha256(unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
                                   unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The phone app derives the same values: these were computed once with Python's hmac module
// from the five labels.
TEST(Derivation, LinkDerivationsMatchTheFixtures) {
  // The labels are inputs to the derivations, so one stray byte, such as a counted terminating
  // NUL, changes the results. Checking the lengths first tells a damaged label from a wrong
  // computation.
  EXPECT_EQ(kDerivationSalt.size(), 24u);
  EXPECT_EQ(kPairInfoLabel.size(), 19u);
  EXPECT_EQ(kDataKeyLabel.size(), 19u);
  EXPECT_EQ(kLabelDesktopToPhone.size(), 13u);
  EXPECT_EQ(kLabelPhoneToDesktop.size(), 13u);

  // The digits go in as text bytes, not as a number. This secret is the root of the checks that
  // follow: the data key and both MACs are computed from it, so a wrong secret makes them fail
  // too.
  const Secret secret = derive_pairing_secret(bytes_of("482913"));
  EXPECT_EQ(hex(secret), "b35d48651324c38eadb7a37a74c8594dc69445ee31a5e3a87d8d9fa3065926a8");
  EXPECT_EQ(hex(derive_data_key(secret)), "0d0bac279e193340c81c850bbdd383f12dd167d66933a607c0f4d0c22c542769");
  std::vector<uint8_t> nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(hex(direction_mac(secret, kLabelPhoneToDesktop, nonce)),
            "5b5f3d8a65953fe0df136de97e3849a4127b91dedd1ede3dda01e913ebd2db8b");
  // Same secret and nonce but another label gives another MAC, so a MAC from one side cannot be
  // sent back as the other side's answer.
  EXPECT_EQ(hex(direction_mac(secret, kLabelDesktopToPhone, nonce)),
            "11f7a47911946f9a95cb6261683e1151cfd263cb72a105de374423f17d9f694b");
  // Changing one digit of the code must give a different secret.
  EXPECT_NE(derive_pairing_secret(bytes_of("482914")), secret);
}

// ---- Base64 ------------------------------------------------------------------------------

TEST(Base64, CanonicalInputOnly) {
  // Before ==, the low four bits of the second symbol are unused and must be zero: Q is 16
  // (010000) and passes, R is 17 (010001), so QR== is refused as symbol 82 at offset 1. In QUJ=
  // the two low bits of J, 9 (001001), break the same rule. Five symbols leave one over, whose six
  // bits cannot make a byte. A bad symbol is reported before a bad length: QQ== with a newline
  // also has five characters, yet the error names symbol 10.
  struct Case {
    const char* input;
    std::optional<std::string> decoded;  // none: the error below
    const char* error;
  } cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QR==", std::nullopt, "base64 decode: Invalid last symbol 82, offset 1."},
      {"QUJ=", std::nullopt, "base64 decode: Invalid last symbol 74, offset 2."},
      {"Q Q=", std::nullopt, "base64 decode: Invalid symbol 32, offset 1."},
      {"QQ==\n", std::nullopt, "base64 decode: Invalid symbol 10, offset 4."},
      {"QQ=A", std::nullopt, "base64 decode: Invalid symbol 61, offset 2."},
      {"Q===", std::nullopt, "base64 decode: Invalid symbol 61, offset 1."},
      {"QQ", std::nullopt, "base64 decode: Invalid padding"},
      {"QUI", std::nullopt, "base64 decode: Invalid padding"},
      {"QQQQQ", std::nullopt, "base64 decode: Invalid input length: 5"},
      {"QQ-_", std::nullopt, "base64 decode: Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = base64_decode(c.input);
    if (c.decoded) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.decoded);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CryptoError::Kind::Base64);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Base64, EncodesPaddedAndRoundTrips) {
  EXPECT_EQ(base64_encode(bytes_of("")), "");
  EXPECT_EQ(base64_encode(bytes_of("A")), "QQ==");
  EXPECT_EQ(base64_encode(bytes_of("AB")), "QUI=");
  EXPECT_EQ(base64_encode(bytes_of("ABC")), "QUJD");
  // The bytes fb ff split into the values 62, 63 and 60, which reaches + and /, the two characters
  // that the URL-safe alphabet replaces.
  EXPECT_EQ(base64_encode(unhex("fbff")), "+/8=");
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // Lengths 0, 25 and so on up to 225 leave 0, 1 or 2 bytes over after groups of three, so no
  // padding, one = and two = all occur; 225 stays within the 256 bytes available.
  for (std::size_t n = 0; n < 10; ++n) {
    std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<long>(n * 25));
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, part);
  }
}

TEST(CryptoError, TextsAndConversions) {
  using K = CryptoError::Kind;
  // Io, Base64, HmacKey and Hkdf put their detail after a prefix. The whole text must match, both
  // from the error itself and after crypto_error_text has turned it into a plain string.
  struct Case {
    CryptoError e;
    const char* text;
  } cases[] = {
      {{K::Io, "Permission denied"}, "io: Permission denied"},
      {{K::Base64, "Invalid padding"}, "base64 decode: Invalid padding"},
      {{K::HmacKey, "bad"}, "hmac key: bad"},
      {{K::Hkdf, "long"}, "hkdf: long"},
      {{K::InvalidMac, ""}, "invalid mac"},
      {{K::InvalidNonceLength, ""}, "invalid nonce length"},
      {{K::InvalidSecretLength, ""}, "invalid secret length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(crypto_error_text<int>(std::unexpected(c.e)).error(), c.text);
  }
  // A result that holds a value passes through the conversion unchanged.
  EXPECT_EQ(*crypto_error_text<int>(7), 7);
}
