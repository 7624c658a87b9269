// Packing a pet folder: the exact bytes of the written archive, its encryption, its
// determinism, its errors, and real readers (Info-ZIP unzip, Python's zipfile, 7-Zip).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "pets/zededu_install.h"
#include "pets/zip/zip_bytes.h"
#include "pets/zip/zip_crypto.h"
#include "pets/zip/zip_writer.h"
#include "pets/zip_test_util.h"

using namespace nimbet;
using namespace nimbet::pets;
namespace fs = std::filesystem;

namespace {

// Reads n bytes at `at` as a little-endian number by starting from the last one: 14 03 gives 3,
// then 0x0314. The access through at() throws on a short archive instead of reading past its end.
uint64_t rd(const std::string& b, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
  return v;
}

// What parse_fixed found, in the order of the central directory. csize is the length of `stored`
// as declared, so it includes the 12-byte encryption header.
struct Parsed {
  struct E {
    std::string name;
    uint32_t crc = 0;
    uint32_t csize = 0, usize = 0, offset = 0;
    std::string stored;  // the encrypted bytes
  };
  std::vector<E> entries;
};

// Reads the archive as the fixed layout says it must be, checking every fixed field.
Parsed parse_fixed(const std::string& b) {
  Parsed p;
  // The end record is 22 bytes when it carries no comment, so it is found by counting back from
  // the end; the zero comment length is checked below.
  const std::size_t end = b.size() - 22;
  EXPECT_EQ(rd(b, end, 4), 0x06054B50u);
  EXPECT_EQ(rd(b, end + 4, 2), 0u);
  EXPECT_EQ(rd(b, end + 6, 2), 0u);
  const auto count = rd(b, end + 8, 2);
  EXPECT_EQ(rd(b, end + 10, 2), count);
  const auto cd_size = rd(b, end + 12, 4);
  const auto cd_off = rd(b, end + 16, 4);
  EXPECT_EQ(rd(b, end + 20, 2), 0u);
  EXPECT_EQ(cd_off + cd_size, end);
  // c walks the central directory while local_end follows the entry data, so both halves of the
  // archive are checked for gaps in one pass.
  std::size_t c = cd_off, local_end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Parsed::E e;
    EXPECT_EQ(rd(b, c, 4), 0x02014B50u);
    EXPECT_EQ(rd(b, c + 4, 2), 0x0314u);
    EXPECT_EQ(rd(b, c + 6, 2), 20u);
    // Bit 0 marks the entry as encrypted and bit 11 its name as UTF-8. With bit 3 clear, sizes and
    // CRC must stand in the local header itself, not in a descriptor after the data.
    EXPECT_EQ(rd(b, c + 8, 2), 0x0801u);
    EXPECT_EQ(rd(b, c + 10, 2), 8u);
    EXPECT_EQ(rd(b, c + 12, 2), 0u);
    EXPECT_EQ(rd(b, c + 14, 2), 0x5821u);
    e.crc = static_cast<uint32_t>(rd(b, c + 16, 4));
    e.csize = static_cast<uint32_t>(rd(b, c + 20, 4));
    e.usize = static_cast<uint32_t>(rd(b, c + 24, 4));
    const auto n = rd(b, c + 28, 2);
    EXPECT_EQ(rd(b, c + 30, 2), 0u);  // extra
    EXPECT_EQ(rd(b, c + 32, 2), 0u);  // comment
    EXPECT_EQ(rd(b, c + 34, 2), 0u);  // disk
    EXPECT_EQ(rd(b, c + 36, 2), 0u);  // internal attributes
    EXPECT_EQ(rd(b, c + 38, 4), 0x81A40000u);
    e.offset = static_cast<uint32_t>(rd(b, c + 42, 4));
    e.name = b.substr(c + 46, n);
    const std::size_t central = c;
    c += 46 + n;
    // The local header repeats the central one.
    const std::size_t l = e.offset;
    // The first local header starts at 0 and each later one right where the data before it ended.
    EXPECT_EQ(l, local_end);
    EXPECT_EQ(rd(b, l, 4), 0x04034B50u);
    // The central header has one more 2-byte field after its signature, so the shared 26 bytes
    // start at 6 there and at 4 in the local header.
    EXPECT_EQ(b.substr(l + 4, 26), b.substr(central + 6, 26));
    EXPECT_EQ(b.substr(l + 30, n), e.name);
    e.stored = b.substr(l + 30 + n, e.csize);
    local_end = l + 30 + n + e.csize;
    p.entries.push_back(e);
  }
  // The data must run right up to the directory, and the directory right up to the end record, so
  // the archive has no stray bytes.
  EXPECT_EQ(local_end, cd_off);
  EXPECT_EQ(c, end);
  return p;
}

// The cipher's state moves on with every byte, so decryption has to start at the first stored byte
// and go in order. The result still begins with the 12 header bytes; callers cut them off.
std::string decrypt(const std::string& stored, const std::string& password) {
  zip::ZipCryptoKeys keys(password);
  std::string out = stored;
  for (auto& ch : out) ch = static_cast<char>(keys.decrypt(static_cast<uint8_t>(ch)));
  return out;
}

// A small pet with the shapes that matter here: a long repetitive file that compresses well, a
// file two folders down, and a file of no bytes.
void make_pet(const fs::path& dir) {
  test::spit(dir / "pet.json", R"({"id":"p","displayName":"P"})");
  test::spit(dir / "spritesheet.webp", std::string(3000, 'w') + "RIFF");
  test::spit(dir / "sub" / "deep" / "x.txt", "x");
  test::spit(dir / "empty.txt", "");
}

Result<std::string> pack(const fs::path& dir, const std::string& pw) { return write_pet_zip(dir, pw); }

}  // namespace

TEST(PetZipWriter, FixedLayoutEncryptedDeflateLevel9) {
  test::TempDir t;
  make_pet(t.path());
  // An empty password is still a password: the layout checks demand the encrypted flag in both
  // rounds.
  for (const std::string pw : {"pw", ""}) {
    SCOPED_TRACE("password '" + pw + "'");
    auto bytes = pack(t.path(), pw);
    ASSERT_TRUE(bytes) << bytes.error();
    const Parsed p = parse_fixed(*bytes);
    std::vector<std::string> names;
    for (const auto& e : p.entries) names.push_back(e.name);
    // The folders "sub" and "sub/deep" get no entries of their own; they show only in the name of
    // the file below them.
    EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "pet.json", "spritesheet.webp", "sub/deep/x.txt"}));
    for (const auto& e : p.entries) {
      SCOPED_TRACE(e.name);
      const std::string content = test::slurp(t.path() / e.name);
      const std::string plain = decrypt(e.stored, pw);
      // The first 11 bytes of the encryption header are fixed at zero. Random ones would make two
      // packings of the same folder differ.
      EXPECT_EQ(plain.substr(0, 11), std::string(11, '\0'));
      // The twelfth byte is the top byte of the CRC, which lets a reader notice most wrong
      // passwords before it inflates anything.
      EXPECT_EQ(static_cast<uint8_t>(plain[11]), e.crc >> 24);
      // The level has to be given: the helper's default of 6 may produce other bytes than level 9
      // for the same content.
      EXPECT_EQ(plain.substr(12), test::raw_deflate(content, 9));
      EXPECT_EQ(e.crc, crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
      EXPECT_EQ(e.usize, content.size());
      EXPECT_EQ(e.csize, 12 + test::raw_deflate(content, 9).size());
    }
    // A file of no bytes: the header and zlib's empty stream 03 00.
    EXPECT_EQ(p.entries[0].usize, 0u);
    // 12 header bytes and 2 bytes of deflate stream make 14.
    EXPECT_EQ(p.entries[0].csize, 14u);
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(decrypt(p.entries[0].stored, pw).substr(12), std::string("\x03\x00", 2));
  }
}

TEST(PetZipWriter, SameInputSameBytesOtherPasswordOnlyOtherData) {
  test::TempDir t;
  make_pet(t.path());
  const auto a = *pack(t.path(), "one");
  EXPECT_EQ(*pack(t.path(), "one"), a);
  const auto b = *pack(t.path(), "two");
  ASSERT_NE(a, b);
  const Parsed pa = parse_fixed(a), pb = parse_fixed(b);
  ASSERT_EQ(pa.entries.size(), pb.entries.size());
  for (std::size_t i = 0; i < pa.entries.size(); ++i) {
    EXPECT_EQ(pa.entries[i].name, pb.entries[i].name);
    EXPECT_EQ(pa.entries[i].crc, pb.entries[i].crc);
    EXPECT_EQ(pa.entries[i].csize, pb.entries[i].csize);
    EXPECT_EQ(pa.entries[i].usize, pb.entries[i].usize);
    EXPECT_EQ(pa.entries[i].offset, pb.entries[i].offset);
    // This holds for the empty file too, since its 14 stored bytes are encrypted as well.
    EXPECT_NE(pa.entries[i].stored, pb.entries[i].stored);
  }
  EXPECT_EQ(a.size(), b.size());
}

TEST(PetZipWriter, EntriesSortedByBytesWithSlashes) {
  test::TempDir t;
  // By byte value '.' (2E) comes before '/' (2F) and '0' (30), and 'B' (42) before 'a' (61).
  // Comparing paths folder by folder would put a/b ahead of a.b, so the order must come from the
  // whole name.
  for (const char* n : {"a0", "a.b", "a/b", "B", "c/d/e"}) test::spit(t.path() / n, n);
  const Parsed p = parse_fixed(*pack(t.path(), "pw"));
  std::vector<std::string> names;
  for (const auto& e : p.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a.b", "a/b", "a0", "c/d/e"}));
}

TEST(PetZipWriter, GoldenArchivePinsTheBytes) {
  // If this fails after a system update, zlib's output changed: fingerprints of packed pets
  // change with it.
  const fs::path folder = fs::path(NIMBET_SOURCE_DIR) / "tests/fixtures/pet_golden";
  auto bytes = pack(folder, "golden");
  ASSERT_TRUE(bytes) << bytes.error();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary archives into the test
  // log.
  EXPECT_TRUE(*bytes == test::slurp(test::zip_fixture_dir() / "golden_pet.zip"));
  // A SHA-256 in hex is 64 characters; the cut drops whatever follows it in the fixture, such as a
  // newline.
  EXPECT_EQ(test::sha256_hex(*bytes), test::slurp(test::zip_fixture_dir() / "golden_pet.sha256").substr(0, 64));
}

TEST(PetZipWriter, RoundTripAndPasswordRequired) {
  test::TempDir src, out, none;
  make_pet(src.path());
  const auto bytes = *pack(src.path(), "密码");
  ASSERT_TRUE(extract_zip(bytes, out.path(), "密码"));
  // tree_of lists folders as well, so extraction must recreate "sub" and "sub/deep" from the file
  // name alone.
  EXPECT_EQ(test::tree_of(out.path()), test::tree_of(src.path()));
  // nullopt means that no password was given, which is not the same as the empty password used in
  // the first test.
  auto st = extract_zip(bytes, none.path(), std::nullopt);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(st.error().rfind("Zip entry error: ", 0), 0u) << st.error();
  EXPECT_NE(st.error().find("empty.txt"), std::string::npos) << "fails at the first entry: " << st.error();
  // The failed extraction must leave nothing behind in its target folder.
  EXPECT_TRUE(fs::is_empty(none.path()));
}

TEST(PetZipWriter, RealReadersOpenWhatWeWrite) {
  test::TempDir src, work;
  make_pet(src.path());
  // Names outside ASCII show that other tools act on the UTF-8 flag and restore the same folder
  // and file names.
  test::spit(src.path() / "名字" / "猫.txt", "utf-8 names");
  const fs::path archive = work.path() / "pet.zip";
  test::spit(archive, *pack(src.path(), "s3cret"));

  // Info-ZIP unzip
  const fs::path out = work.path() / "unzip";
  auto r = test::run({{"/usr/bin/unzip", "-q", "-P", "s3cret", archive.string(), "-d", out.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(test::tree_of(out), test::tree_of(src.path()));

  // Python's zipfile, given the password
  const std::string script =
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    print(i.filename, hashlib.sha256(z.read(i, pwd=b's3cret')).hexdigest())\n";
  r = test::run({{"/usr/bin/python3", "-c", script, archive.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  // The map sorts relative paths by bytes, which is the order of the archive's entries, so the two
  // listings can be compared as plain text. Folders are left out because the archive has no
  // entries for them.
  for (const auto& [name, digest] : test::tree_of(src.path())) {
    if (digest != "dir") want += name + " " + digest + "\n";
  }
  EXPECT_EQ(r.out, want);

  // 7-Zip's own test of every entry
  r = test::run({{"/usr/bin/7z", "t", "-ps3cret", archive.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
  // The counter-check: a wrong password must fail, or the pass above would say nothing about the
  // encryption.
  r = test::run({{"/usr/bin/7z", "t", "-pwrong", archive.string()}});
  EXPECT_NE(r.exit_code, 0);
}

TEST(PetZipWriter, LinksAreNeverFollowed) {
  test::TempDir plain, linked, outside;
  make_pet(plain.path());
  make_pet(linked.path());
  test::spit(outside.path() / "secret.txt", "from the home folder");
  // A relative target is resolved from the folder that holds the link, so this one leads from
  // "sub" back to the pet's root. Following it would walk in circles.
  fs::create_directory_symlink("..", linked.path() / "sub" / "loop");
  fs::create_directory_symlink(outside.path(), linked.path() / "outside_dir");
  fs::create_symlink(outside.path() / "secret.txt", linked.path() / "outside_file");
  // Even a link to a file that is itself in the package is left out, not packed a second time.
  fs::create_symlink("pet.json", linked.path() / "inside_file");
  // Equal bytes prove more than equal names: the links leave no entry and no other trace in the
  // archive.
  ASSERT_EQ(*pack(linked.path(), "pw"), *pack(plain.path(), "pw"));
}

TEST(PetZipWriter, PackingErrors) {
  test::TempDir t;
  const fs::path empty = t.path() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(pack(empty, "pw").error(), "宠物包为空");
  // Folders alone still count as empty, since only files become entries.
  fs::create_directories(empty / "a" / "b");
  fs::create_directories(empty / "c");
  EXPECT_EQ(pack(empty, "pw").error(), "宠物包为空");

  // A regular file where the folder should be (CI runs as root: permissions stop nothing).
  test::spit(t.path() / "file", "x");
  auto e = pack(t.path() / "file", "pw");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().rfind("Read package dir failed: ", 0), 0u) << e.error();
  EXPECT_EQ(pack(t.path() / "missing", "pw").error().rfind("Read package dir failed: ", 0), 0u);

  const fs::path bad = t.path() / "bad";
  test::spit(bad / "ok.txt", "x");
  // The bytes FF and FE occur in no valid UTF-8 text. One such name anywhere in the tree refuses
  // the whole package, although ok.txt could be packed.
  test::spit(bad / "sub" / std::string("\xff\xfe.txt"), "x");
  EXPECT_EQ(pack(bad, "pw").error(), "Package path must be UTF-8");
}

TEST(PetZipWriter, RefusesWhatNeedsZip64) {
  test::TempDir t;
  test::spit(t.path() / "pet.json", "{}");
  // Sparse: refused from its size, never read.
  for (const off_t size : {off_t{0xFFFFFFFF}, off_t{1} << 32}) {
    const fs::path big = t.path() / "big.bin";
    test::spit(big, "");
    ASSERT_EQ(::truncate(big.c_str(), size), 0);
    EXPECT_EQ(pack(t.path(), "pw").error(), "Package too large");
  }

  // The archive's own offsets: a lower limit stands in for 4 GiB.
  std::string noise;
  // The fixed seed gives the same bytes on every run. Random bytes do not compress, so each
  // entry's size stays predictable.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) noise.push_back(static_cast<char>(rng()));
  // Makes a reader that hands over all its data in the first call and returns 0, the end, from
  // then on. It is used up after one add, and the buffer it is given must have room for all of the
  // data.
  auto chunk = [](const std::string& data) {
    return [data, done = false](std::span<uint8_t> buf) mutable -> Result<std::size_t> {
      if (done) return 0;
      done = true;
      std::copy(data.begin(), data.end(), buf.begin());
      return data.size();
    };
  };
  // One entry takes about 348 bytes: 30 of local header, 1 of name, 12 of encryption header and
  // 305 of deflated noise. Two end near 696; a third would reach about 1044 and pass the limit of
  // 1000.
  zip::PackageWriter w("pw", 1000);
  ASSERT_TRUE(w.add("a", chunk(noise)));
  ASSERT_TRUE(w.add("b", chunk(noise)));
  EXPECT_EQ(w.add("c", chunk(noise)).error(), "Package too large");
  // With a limit of 300 not even the first entry fits.
  zip::PackageWriter one("pw", 300);
  EXPECT_EQ(one.add("a", chunk(noise)).error(), "Package too large");
}

TEST(PetZipWriter, TooManyFiles) {
  test::TempDir t;
  // 64 folders of 1024 files make 65536, one more than the 16-bit entry count of a plain zip can
  // hold.
  for (int d = 0; d < 64; ++d) {
    const fs::path dir = t.path() / std::to_string(d);
    fs::create_directory(dir);
    for (int f = 0; f < 1024; ++f) std::ofstream(dir / std::to_string(f));
  }
  EXPECT_EQ(pack(t.path(), "pw").error(), "Too many files in package");
}

TEST(PetPackageLink, IsZipUrl) {
  // Case does not matter, a query or fragment after the path is ignored, and a bare ".zip" is
  // enough.
  for (const char* yes : {"https://h/p/A.ZIP?x=1", "HTTPS://H/P.Zip#frag", ".zip", "a.zip"}) EXPECT_TRUE(is_zip_url(yes)) << yes;
  // The path itself must end in ".zip": a slash after it, a longer extension, a missing dot, or a
  // match found only in the query or fragment does not count.
  for (const char* no : {"https://h/a.zip/", "https://h/a#b.zip", "?a.zip", "#a.zip", "zip", "", "https://h/a.zipx"})
    EXPECT_FALSE(is_zip_url(no)) << no;
}
