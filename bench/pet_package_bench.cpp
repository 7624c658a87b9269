// Pet packages: packing a typical pet (a 1536 x 1872 WebP sprite sheet and pet.json) as the
// library does before every fingerprint and upload, unpacking it as an install does, and
// reading the directory and entries of a 500-entry archive.
#include <benchmark/benchmark.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pets/zededu_install.h"
#include "pets/zip/zip_reader.h"

namespace fs = std::filesystem;
using namespace nimbet::pets;

namespace {

// mkdtemp replaces the X's in place, so the template must be a writable string; afterwards it
// holds the directory's name.
fs::path scratch_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("nimbet-bench-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// 8 x 9 frames of 192 x 208: a shaded body that moves from frame to frame on a transparent
// background, encoded as sprite sheets usually are (lossy with alpha).
std::string sprite_sheet() {
  const int w = 1536, h = 1872, fw = 192, fh = 208;
  std::vector<uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Frames are numbered row by row: the pixel x = 200, y = 210 gives (210 / 208) * 8 + 200 /
      // 192 = 9.
      const int frame = (y / fh) * (w / fw) + x / fw;
      // The centre drifts by up to 20 and 12 pixels and the radii are 70 and 85, so the body stays
      // within columns 6 to 186 of 192 and rows 7 to 201 of 208, clear of the frame edges.
      const double cx = fw / 2.0 + 20 * std::sin(frame * 0.4), cy = fh / 2.0 + 12 * std::cos(frame * 0.7);
      const double dx = (x % fw - cx) / 70.0, dy = (y % fh - cy) / 85.0;
      const double r = dx * dx + dy * dy;
      if (r > 1.0) continue;
      uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      // r is at most 1 and dx and dy lie between -1 and 1, so red stays in 110 to 232, green in 80
      // to 200 and blue in 40 to 147: no cast wraps.
      p[0] = static_cast<uint8_t>(200 - 90 * r + (frame % 5) * 8);
      p[1] = static_cast<uint8_t>(140 + 60 * dy);
      p[2] = static_cast<uint8_t>(90 + 50 * dx + ((x ^ y) & 7));
      p[3] = r > 0.92 ? 128 : 255;
    }
  }
  uint8_t* out = nullptr;
  // The stride is in bytes (1536 * 4 = 6144). The encoder allocates the output itself, so it is
  // copied and then released with WebPFree.
  const std::size_t n = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 90.0f, &out);
  std::string webp(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return webp;
}

// Built on the first call, then shared. Both benchmarks call it before their loop, so the slow
// encoding is not timed.
const fs::path& typical_pet() {
  static const fs::path dir = [] {
    fs::path d = scratch_dir("pet") / "pet";
    write(d / "spritesheet.webp", sprite_sheet());
    write(d / "pet.json",
          R"({"id":"bench","displayName":"Bench","description":"a typical pet","frameWidth":192,)"
          R"("frameHeight":208,"fps":8,"states":["idle","running-right","running-left","waving","jumping",)"
          R"("failed","waiting","running","review"]})");
    return d;
  }();
  return dir;
}

}  // namespace

static void BM_WritePetZip(benchmark::State& state) {
  const fs::path& pet = typical_pet();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto zip = write_pet_zip(pet, "0123456789abcdef");
    if (!zip) state.SkipWithError(zip.error().c_str());
    bytes = zip->size();
    benchmark::DoNotOptimize(zip);
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
  // The rate counts the sheet's size on disk, not the archive's, which has its own counter.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(typical_pet() / "spritesheet.webp")));
}
BENCHMARK(BM_WritePetZip)->Unit(benchmark::kMillisecond);

static void BM_ExtractPetZip(benchmark::State& state) {
  const std::string zip = *write_pet_zip(typical_pet(), "0123456789abcdef");
  const fs::path root = scratch_dir("extract");
  int n = 0;
  for (auto _ : state) {
    // A fresh folder per pass means no extraction meets the files of an earlier one; the removal
    // is kept out of the timing.
    const fs::path dest = root / std::to_string(n++);
    auto st = extract_zip(zip, dest, "0123456789abcdef");
    if (!st) state.SkipWithError(st.error().c_str());
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ExtractPetZip)->Unit(benchmark::kMillisecond);

namespace {

const std::string& archive_of_500() {
  static const std::string zip = [] {
    const fs::path dir = scratch_dir("five-hundred");
    // File 123 goes to frames/2/f123.txt, so ten folders hold 50 files each, every body below 1
    // KB. The source tree can go once the archive's bytes are in memory.
    for (int i = 0; i < 500; ++i) {
      std::string body;
      for (int k = 0; k < 40; ++k) body += "frame " + std::to_string(i) + " line " + std::to_string(k) + "\n";
      write(dir / ("frames/" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt"), body);
    }
    std::string bytes = *write_pet_zip(dir, "pw");
    fs::remove_all(dir);
    return bytes;
  }();
  return zip;
}

}  // namespace

static void BM_OpenArchive500Entries(benchmark::State& state) {
  const auto& zip = archive_of_500();
  for (auto _ : state) {
    auto a = zip::Archive::open(zip::as_bytes(zip));
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_OpenArchive500Entries)->Unit(benchmark::kMicrosecond);

static void BM_ReadAllEntries500(benchmark::State& state) {
  const auto& zip = archive_of_500();
  uint64_t produced = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (auto _ : state) {
    auto a = zip::Archive::open(zip::as_bytes(zip));
    for (std::size_t i = 0; i < a->entries().size(); ++i) {
      auto s = a->open_entry(i, "pw");
      // One buffer serves every entry; a read of 0 bytes marks the end.
      while (true) {
        auto n = s->read(buf);
        if (!n || *n == 0) break;
      }
    }
    // Every pass reads the same archive, so the count from the last one times the iterations gives
    // the total.
    produced = a->produced();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * produced));
}
BENCHMARK(BM_ReadAllEntries500)->Unit(benchmark::kMillisecond);
