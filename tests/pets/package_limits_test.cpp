// Packages from outside are bounded: downloads past 64 MiB stop, and archives that unpack into
// too many entries or too many bytes are refused while memory stays low and nothing remains.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

#include "pets/service_world.h"
#include "pets/zededu_commands.h"
#include "pets/zededu_install.h"

namespace nimbet::pets {
namespace {

using test::Answer;
using test::RawEntry;
using test::ServiceWorld;

constexpr uint64_t kMiB = 1 << 20;

// A deflated entry of `n` zero bytes, made in pieces so the test never holds `n` bytes.
RawEntry zeros(const std::string& name, uint64_t n, std::optional<uint64_t> declared = std::nullopt) {
  // Window bits of -15 make zlib write raw deflate data with no header or trailer, which is the
  // form a zip entry with method 8 holds.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string piece(kMiB, '\0');
  std::string out;
  char buf[64 * 1024];
  uLong crc = crc32(0, nullptr, 0);
  // The loop ends from inside, so n of 0 still gets one pass that finishes the stream. For 64 MiB
  // + 1 there are 64 full pieces without a flush, then one byte with Z_FINISH.
  for (uint64_t left = n;;) {
    const uInt take = static_cast<uInt>(std::min<uint64_t>(left, piece.size()));
    left -= take;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), take);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer means deflate may have more to hand over, so it is called again before
    // new input is given. When finishing, the loop also runs on until Z_STREAM_END, or the stream
    // would lose its tail.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  // The checksum covers the bytes really compressed even when `declared` replaces the size, so
  // such an entry is false in its size alone.
  return RawEntry{.name = name, .stored = std::move(out), .method = 8, .size = declared.value_or(n),
                  .crc = static_cast<uint32_t>(crc)};
}

// The peak resident set since the last reset, in MiB.
struct PeakMemory {
  // Writing 5 to clear_refs makes Linux set the peak back to the present resident size. The
  // temporary stream closes at the end of the statement, so the reset has happened before the
  // constructor returns.
  PeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
  uint64_t mib() const {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) / 1024;
    }
    return 0;
  }
};

TEST(PackageLimits, ArchivesThatUnpackTooFarAreRefusedWithNothingLeft) {
  struct Case {
    const char* name;
    // A function rather than a string, so each archive is built only when its case runs and the
    // large ones are not held together.
    std::function<std::string()> archive;
    std::string error;
  };
  const std::vector<Case> cases{
      {"4,097 entries",
       [] {
         std::vector<RawEntry> entries;
         for (int i = 0; i < 4097; ++i) entries.push_back({.name = "f" + std::to_string(i), .data = "x"});
         return test::raw_zip(entries);
       },
       "Invalid zip: package too many entries"},
      {"one entry of 64 MiB + 1", [] { return test::raw_zip({zeros("big", 64 * kMiB + 1)}); },
       "Invalid zip: package too large when unpacked"},
      {"declares 1 KiB, produces 1 MiB", [] { return test::raw_zip({zeros("liar", kMiB, 1024)}); },
       "Extract file failed: entry holds more data than its declared size"},
      {"1,000:1 just past 1 MiB",
       [] {
         auto bomb = zeros("bomb", kMiB + 64 * 1024);
         // The entry unpacks to 1,114,112 bytes, so its stored form must be at most 1,114 bytes
         // for the check to hold.
         EXPECT_GT(kMiB + 64 * 1024, 1000 * bomb.stored.size());  // the fixture is a bomb
         return test::raw_zip({bomb});
       },
       "Invalid zip: package too large when unpacked"},
      {"256 MiB + 1 in all",
       [] {
         // Compressed once and copied under four names. Four times 64 MiB is exactly 256 MiB, so
         // the single byte of "e" carries the sum past the bound.
         const auto full = zeros("a", 64 * kMiB);
         std::vector<RawEntry> entries;
         for (const char* n : {"a", "b", "c", "d"}) {
           entries.push_back(full);
           entries.back().name = n;
         }
         entries.push_back({.name = "e", .data = "x"});
         return test::raw_zip(entries);
       },
       "Invalid zip: package too large when unpacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w(test::SignIn::Out, {}, [](const fs::path& p) { test::make_pet(p, {.folder = "cat", .id = "cat"}); });
    // Stamps hold inode, modification time and bytes, so a file rewritten with the same content
    // would also show as a change.
    const auto before = test::stamps_of(w.pets);
    std::string archive = c.archive();
    // Started after the archive is built, so a passing peak during compression does not count
    // against the install.
    PeakMemory peak;
    const std::optional<PetService> no_service;
    auto installed = test::run_awaitable(
        install_pet_from_zip(*w.mgr, std::move(archive), std::nullopt, no_service, std::nullopt, std::nullopt));
    EXPECT_LT(peak.mib(), 200u);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(test::stamps_of(w.pets), before);
    // Stamps cover regular files only. Counting the top level also catches an empty folder left
    // beside "cat".
    EXPECT_EQ(std::distance(fs::directory_iterator(w.pets), fs::directory_iterator()), 1);
    RecordProperty(std::string(c.name) + " peak MiB", std::to_string(peak.mib()));
  }
}

TEST(PackageLimits, InspectingABuiltInPackageHasTheSameBounds) {
  ServiceWorld w(test::SignIn::Out);
  auto r = inspect_pet_package(w.pets, test::raw_zip({zeros("bomb", kMiB + 64 * 1024)}));
  EXPECT_EQ(r.error(), "Invalid zip: package too large when unpacked");
  EXPECT_FALSE(fs::exists(w.pets / ".tmp_inspect"));
}

TEST(PackageLimits, DownloadsStopAt64MiB) {
  ServiceWorld w;
  // Announced too large: refused on the headers, the body never waited for.
  Answer announced = Answer::stalled(200, "", 0);
  // This announces 67,108,865 bytes, one more than the bound. The result is in hand before
  // release() is called below, so the refusal cannot depend on it.
  announced.headers.emplace_back("Content-Length", std::to_string(64 * kMiB + 1));
  w.service.script("GET", "/files/announced.zip", announced);
  auto r = test::run_awaitable(download_bytes(w.mgr->transfer_client(), w.service.url("/files/announced.zip")));
  EXPECT_EQ(r.error(), "Download failed: package larger than 64 MiB");
  w.service.release();

  // A chunked body that grows past the bound, through the install command: nothing is written.
  w.service.script("GET", "/files/endless.zip", Answer::chunked(64 * kMiB + kMiB));
  // A chunked answer carries no Content-Length, so the bound can only be noticed while the 65 MiB
  // arrive.
  auto reply =
      test::run_awaitable(zededu_install(*w.mgr, w.pet_account(), w.events, w.service.url("/files/endless.zip")));
  EXPECT_EQ(reply.error(), "Download failed: package larger than 64 MiB");
  // The list must match exactly, so an install that reported a step after "download" would fail
  // here.
  EXPECT_EQ(w.payloads("zededu:install-progress"), (std::vector<std::string>{"resolve", "download"}));
  EXPECT_TRUE(fs::is_empty(w.pets));
}

}  // namespace
}  // namespace nimbet::pets
