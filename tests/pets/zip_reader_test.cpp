// The archive reader on archives built here: the Deflate64 inflater against zlib, ZIP64
// records, declared sizes that lie, damaged bytes, and the bounds a caller can set.
#include <gtest/gtest.h>

#include <random>

#include "fakes/temp_dir.h"
#include "pets/zededu_install.h"
#include "pets/zip/inflate64.h"
#include "pets/zip/zip_names.h"
#include "pets/zip/zip_reader.h"
#include "pets/zip_test_util.h"

using namespace nimbet;
using namespace nimbet::pets;
namespace fs = std::filesystem;

namespace {

// Tests the archive code layer by layer: raw inflating through SpanSource and inflate_all, whole
// archives in memory through read_all, then name handling and extraction to disk. SpanSource only
// views the caller's string, which must outlive it. Most archives are assembled by hand, so a
// single header field or byte can be made wrong on purpose. Several tests send the same bytes
// through both the reader and extract_zip, because the first reports a typed failure and the
// second the text a user would see.
class SpanSource final : public zip::Source {
 public:
  explicit SpanSource(const std::string& s) : b_(zip::as_bytes(s)) {}
  // Offers at most 977 bytes at a time, so longer input has to be resumed across pieces: 2000
  // bytes arrive as 977, 977 and 46 if each piece is consumed whole. An empty span marks the end.
  std::span<const uint8_t> data() override { return b_.first(std::min<std::size_t>(b_.size(), 977)); }
  void consume(std::size_t n) override { b_ = b_.subspan(n); }
  const std::string& error() const override { return none_; }

 private:
  zip::Bytes b_;
  std::string none_;
};

// The piece size sets the output buffer, so small values force the inflater to pause in the middle
// of a copy and resume on the next read. A read of zero bytes ends the stream.
Result<std::string> inflate_all(const std::string& compressed, bool deflate64, std::size_t piece) {
  SpanSource src(compressed);
  zip::Inflater inf(src, deflate64);
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = inf.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The fixed seed gives the same text on every run. The alphabet controls how well it compresses: 4
// yields only a to d, while 256 wraps around and covers every byte value.
std::string sample(std::size_t n, int alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % alphabet);
  return s;
}

// Reads every entry of an archive to its end; the first error's text.
std::expected<std::vector<std::string>, zip::ReadError> read_all(const std::string& bytes,
                                                                 const zip::ReadLimits& limits = {},
                                                                 std::optional<std::string_view> pw = {}) {
  auto a = zip::Archive::open(zip::as_bytes(bytes), limits);
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a->entries().size(); ++i) {
    auto s = a->open_entry(i, pw);
    // open_entry reports only text, so its failures are given the Damaged kind here; errors from
    // reading keep their own kind.
    if (!s) return std::unexpected(zip::ReadError{zip::Failure::Damaged, s.error()});
    std::string content;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = s->read(buf);
      if (!n) return std::unexpected(n.error());
      // Reading goes on until zero is returned, because faults such as a wrong CRC or a short
      // entry only show up at the end of the data.
      if (*n == 0) break;
      content.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out.push_back(std::move(content));
  }
  return out;
}

}  // namespace

TEST(Inflater, DecodesWhatZlibWritesInAnyPieces) {
  const std::vector<std::string> inputs = {"", "a", sample(100000, 4, 1), sample(70000, 256, 2),
                                           std::string(300000, 'z'), sample(5000, 2, 3) + std::string(66000, 'q')};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Level 0 makes zlib write stored blocks, while the higher levels produce compressed ones.
    for (int level : {0, 1, 6, 9}) {
      const std::string c = test::raw_deflate(inputs[i], level);
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        // Skips byte-by-byte reading only for the 300,000 byte run, to save time; the 100,000 byte
        // input is still included.
        if (piece == 1 && inputs[i].size() > 100000) continue;
        SCOPED_TRACE("input " + std::to_string(i) + " level " + std::to_string(level) + " piece " + std::to_string(piece));
        auto plain = inflate_all(c, false, piece);
        ASSERT_TRUE(plain) << plain.error();
        // Compares inside EXPECT_TRUE so that a failure prints two sizes instead of the full
        // contents.
        EXPECT_TRUE(*plain == inputs[i]) << "decoded " << plain->size() << " bytes, not the " << inputs[i].size() << " given";
      }
    }
  }
}

TEST(Inflater, RefusesDamagedStreams) {
  const std::string c = test::raw_deflate(sample(20000, 8, 4), 9);
  EXPECT_FALSE(inflate_all(c.substr(0, c.size() / 2), true, 4096));  // cut short
  // 0x07 is binary 111: the final-block bit followed by the reserved type 3.
  EXPECT_FALSE(inflate_all(std::string("\x07", 1), true, 16));        // block type 3
  // LEN is 5, whose complement is 0xFFFA, but the stream holds 0xFFFB.
  EXPECT_FALSE(inflate_all(std::string("\x01\x05\x00\xfb\xff", 5), true, 16));  // LEN != ~NLEN
  // A fixed block whose first code copies from distance 1 of nothing.
  auto far = inflate_all(std::string("\x03\x02\x00", 3), false, 16);
  // After the header bits comes code 257, a copy of length 3, while the output is still empty.
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "distance too far back");
  // Random bytes never crash it.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // One to 64 random bytes, decoded alternately as Deflate and Deflate64. The result is ignored
    // because junk may happen to form a valid stream.
    std::string junk(1 + rng() % 64, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    (void)inflate_all(junk, (i & 1) != 0, 512);
  }
}

TEST(ZipReader, Zip64RecordsAndExtras) {
  // One stored entry whose sizes and offset stand in the ZIP64 extra field, behind a ZIP64
  // end record whose 32-bit twin is saturated.
  const std::string data = "zip64 content";
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  std::string local, central, out;
  // All ones in a 32-bit field tells the reader to take the real value from the ZIP64 data.
  constexpr uint64_t kSat = 0xFFFFFFFF;
  // Local header: version 45, no flags, stored, time and date 0, sizes saturated.
  test::put(local, {{0x04034B50, 4}, {45, 2}, {0, 2}, {0, 2}, {0, 4}, {crc, 4}, {kSat, 4}, {kSat, 4}, {1, 2}, {0, 2}});
  local += "f" + data;
  // Central header: the same, a 28-byte extra field, attributes, the offset saturated too.
  test::put(central, {{0x02014B50, 4}, {0x032D, 2}, {45, 2}, {0, 2}, {0, 2}, {0, 4}, {crc, 4}, {kSat, 4}, {kSat, 4},
                      {1, 2}, {28, 2}, {0, 2}, {0, 2}, {0, 2}, {0x81A40000, 4}, {kSat, 4}});
  central += "f";
  // The payload is three 8-byte values, 24 bytes: unpacked size, packed size and the offset 0 of
  // the local header. With the 4-byte id and length it fills the 28 bytes announced above.
  test::put(central, {{0x0001, 2}, {24, 2}, {data.size(), 8}, {data.size(), 8}, {0, 8}});
  out = local + central;
  // Noted before the record is appended, since the locator must point at its start. The size of 44
  // written into that record leaves out its first 12 bytes, the signature and the size field
  // itself.
  const uint64_t z64 = out.size();
  // ZIP64 end record, its locator, and the saturated classic end record.
  test::put(out, {{0x06064B50, 4}, {44, 8}, {45, 2}, {45, 2}, {0, 4}, {0, 4}, {1, 8}, {1, 8}, {central.size(), 8},
                  {local.size(), 8}});
  test::put(out, {{0x07064B50, 4}, {0, 4}, {z64, 8}, {1, 4}});
  test::put(out, {{0x06054B50, 4}, {0, 4}, {0xFFFF, 2}, {0xFFFF, 2}, {kSat, 4}, {kSat, 4}, {0, 2}});
  auto r = read_all(out);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, std::vector<std::string>{data});

  // The extra field left out: the saturated sizes cannot be resolved.
  std::string broken = out;
  // The extra field length sits 30 bytes into the central header. The local part is 44 bytes (30
  // header, 1 name, 13 data), so bytes 74 and 75 are cleared.
  broken.replace(local.size() + 30, 2, std::string("\0\0", 2));
  EXPECT_FALSE(read_all(broken));
}

TEST(ZipReader, AnEntryNeverYieldsMoreThanItDeclares) {
  const std::string big = std::string(1 << 20, 'A');
  const std::string packed = test::raw_deflate(big, 9);
  // The case with the CRC of the first KiB matters because stopping at the declared size would
  // then find a matching checksum; the surplus itself has to be noticed.
  struct Case {
    const char* what;
    test::RawEntry entry;
    const char* error;
  } cases[] = {
      {"declares 1 KiB, holds 1 MiB", {"a", big, packed, 8, 0, 0x81A40000, 1024, std::nullopt}, "more data than its declared size"},
      {"declares 1 KiB, holds 1 MiB, CRC of the first KiB",
       {"a", big, packed, 8, 0, 0x81A40000, 1024, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data()), 1024))},
       "more data than its declared size"},
      {"declares 2 MiB, holds 1 MiB", {"a", big, packed, 8, 0, 0x81A40000, 2u << 20, std::nullopt}, "ends before its declared size"},
      {"stored longer than declared", {"a", "abcdef", "abcdefgh", 0, 0, 0x81A40000, 6, std::nullopt}, "more data"},
      {"wrong CRC", {"a", "abc", "", 0, 0, 0x81A40000, std::nullopt, 1234u}, "CRC mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = test::raw_zip({c.entry});
    auto a = zip::Archive::open(zip::as_bytes(archive));
    ASSERT_TRUE(a);
    auto s = a->open_entry(0, std::nullopt);
    ASSERT_TRUE(s) << s.error();
    std::vector<uint8_t> buf(1 << 16);
    std::expected<std::size_t, zip::ReadError> n;
    // Stops at an error or at a clean end; the assertion after it accepts only the error.
    while ((n = s->read(buf)) && *n > 0) {
    }
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().text.find(c.error), std::string::npos) << n.error().text;
    // The output must stay within the declared size even on failure: 1024 bytes for the first
    // case, although its stream holds 1 MiB. Without a declared size, the length of the data is
    // the bound.
    EXPECT_LE(a->produced(), std::max<uint64_t>(c.entry.size.value_or(c.entry.data.size()), 0));
    test::TempDir d;
    auto st = extract_zip(archive, d.path(), std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Extract file failed: ", 0), 0u) << st.error();
  }
}

TEST(ZipReader, LimitsStopBombsOnTheBytesProduced) {
  const std::string mib = std::string(1 << 20, '\0');
  const std::string bomb = test::raw_deflate(mib + mib, 9);  // about 1000:1
  // Builds a deflated entry (method 8) from content that is already compressed, so the same 2 MiB
  // stream serves several archives.
  auto entry = [](std::string name, const std::string& data, const std::string& stored) {
    test::RawEntry e;
    e.name = std::move(name);
    e.data = data;
    e.stored = stored;
    e.method = 8;
    return e;
  };
  zip::ReadLimits ratio;
  ratio.max_ratio = 100;
  // The ratio is only enforced beyond this many bytes of output; the 2 MiB entry passes that 1 MiB
  // mark at roughly ten times the allowed ratio.
  ratio.ratio_floor = 1 << 20;
  zip::ReadLimits entry_cap;
  // One byte above 1 MiB, which the 2 MiB entry exceeds.
  entry_cap.max_entry_size = (1 << 20) + 1;
  zip::ReadLimits total_cap;
  // The first 2 MiB entry fits under 3 MiB; the second would bring the total to 4 MiB, so the
  // count must carry over between entries.
  total_cap.max_total_size = 3 << 20;
  zip::ReadLimits count_cap;
  count_cap.max_entries = 2;
  struct Case {
    const char* what;
    std::string archive;
    zip::ReadLimits limits;
    const char* text;
  } cases[] = {
      {"ratio past its floor", test::raw_zip({entry("b", mib + mib, bomb)}), ratio, "Invalid zip: package too large when unpacked"},
      {"one entry too large", test::raw_zip({entry("b", mib + mib, bomb)}), entry_cap, "Invalid zip: package too large when unpacked"},
      {"entries together too large",
       test::raw_zip({entry("a", mib + mib, bomb), entry("b", mib + mib, bomb)}), total_cap,
       "Invalid zip: package too large when unpacked"},
      {"too many entries", test::raw_zip({test::RawEntry{"a"}, test::RawEntry{"b"}, test::RawEntry{"c"}}), count_cap,
       "Invalid zip: package too many entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_all(c.archive, c.limits);
    ASSERT_FALSE(r);
    // The kind separates a bound set by the caller from a damaged archive.
    EXPECT_EQ(r.error().kind, zip::Failure::Limit);
    test::TempDir d;
    auto st = extract_zip(c.archive, d.path(), std::nullopt, c.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.text);
  }
  // Within the bounds the same archives read.
  zip::ReadLimits roomy = ratio;
  // Raised above the archive's ratio of about 1000, which shows that the ratio alone caused the
  // earlier refusal.
  roomy.max_ratio = 2000;
  EXPECT_TRUE(read_all(test::raw_zip({entry("b", mib + mib, bomb)}), roomy));
}

TEST(ZipReader, DamagedArchivesFailCleanly) {
  test::TempDir src;
  test::spit(src.path() / "a.txt", sample(3000, 5, 9));
  test::spit(src.path() / "b" / "c.txt", "c");
  const std::string good = *write_pet_zip(src.path(), "pw");
  // The whole archive must read first, or the failing cuts below would prove nothing.
  ASSERT_TRUE(read_all(good, {}, "pw"));
  // Every cut of the archive fails as an archive or as an entry, never more.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = read_all(good.substr(0, n), {}, "pw");
    EXPECT_FALSE(r) << "cut at " << n;
  }
  for (const char* junk : {"", "PK", "PK\x05\x06", "not a zip at all, not even close"}) {
    auto st = extract_zip(junk, src.path() / "never", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Invalid zip: ", 0), 0u) << st.error();
  }
  // A directory announcing more entries than it holds.
  std::string lying = good;
  // The end record is the last 22 bytes when there is no archive comment. Offsets 8 and 10 are the
  // low bytes of its two entry counts, so both now claim at least 80 entries.
  lying[lying.size() - 22 + 8] = '\x50';
  lying[lying.size() - 22 + 10] = '\x50';
  EXPECT_FALSE(zip::Archive::open(zip::as_bytes(lying)));
}

TEST(ZipNames, OneNormalisationForCheckAndJoin) {
  using V = std::vector<std::string>;
  // Both slashes separate parts, and ".." may undo an earlier part but not climb above the start:
  // "a/../x" drops a and leaves x, while "a/../../x" has nothing left to drop and is refused. A
  // drive letter counts only at the beginning, so "a/C:x" is kept.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"a/b", V{"a", "b"}},          {"./a/./b", V{"a", "b"}},   {"a\\b.txt", V{"a", "b.txt"}},
      {"a/../x", V{"x"}},            {"a//b/", V{"a", "b"}},     {"d\\", V{"d"}},
      {"../x", std::nullopt},        {"/x", std::nullopt},       {"\\x", std::nullopt},
      {"C:x", std::nullopt},         {"c:/x", std::nullopt},     {"a/../../x", std::nullopt},
      {"x\\..\\..\\evil", std::nullopt}, {"a/..\\..\\evil", std::nullopt}, {"a\\../../evil", std::nullopt},
      {"1:x", V{"1:x"}},             {"a/C:x", V{"a", "C:x"}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(zip::enclosed_components(name), want) << name;
  // The explicit length keeps the embedded NUL, which would otherwise end the string after "a".
  EXPECT_EQ(zip::enclosed_components(std::string("a\0b", 3)), std::nullopt);
}

TEST(ZipNames, NothingLandsOutsideTheDestination) {
  test::TempDir parent;
  const fs::path dest = parent.path() / "dest";
  fs::create_directory(dest);
  ASSERT_TRUE(extract_zip(test::slurp(test::zip_fixture_dir() / "names.zip"), dest, std::nullopt));
  EXPECT_EQ(test::tree_of(parent.path()).count("evil"), 0u);
  // The tree is taken from the parent, so an entry that escaped beside the destination would show
  // up here.
  for (const auto& [path, kind] : test::tree_of(parent.path())) EXPECT_EQ(path.rfind("dest", 0), 0u) << path;
  // An entry never writes through a link that is already there.
  fs::remove(dest / "dup.txt");
  // The link's target does not exist, so writing through the link would create it and be noticed.
  fs::create_symlink(parent.path() / "target", dest / "dup.txt");
  ASSERT_TRUE(extract_zip(test::slurp(test::zip_fixture_dir() / "names.zip"), dest, std::nullopt));
  EXPECT_FALSE(fs::exists(parent.path() / "target"));
  // The target is still absent, so reading this content means that a real file has replaced the
  // link.
  EXPECT_EQ(test::slurp(dest / "dup.txt"), "second");
}
