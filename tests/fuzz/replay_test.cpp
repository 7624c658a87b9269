// The fuzz target under ctest: every fixture and every saved corpus input, then bounded,
// seeded mutations of the fixtures (bytes flipped, cut, spliced). It must simply return.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<std::string> inputs() {
  std::vector<std::string> out;
  for (const char* dir : {"tests/fixtures/zip", "tests/fuzz/corpus/zip"}) {
    const fs::path p = fs::path(NIMBET_SOURCE_DIR) / dir;
    if (!fs::exists(p)) continue;
    for (const auto& e : fs::directory_iterator(p)) {
      if (!e.is_regular_file() || e.path().extension() == ".sh" || e.path().extension() == ".json") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
  }
  return out;
}

int run(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

TEST(ZipFuzz, ReplaysFixturesAndCorpus) {
  const auto all = inputs();
  ASSERT_GT(all.size(), 20u);
  for (const auto& s : all) EXPECT_EQ(run(s), 0);
}

TEST(ZipFuzz, SeededMutationsOfTheFixtures) {
  const auto all = inputs();
  std::mt19937 rng(40);
  for (const auto& seed : all) {
    if (seed.empty()) continue;
    for (int i = 0; i < 60; ++i) {
      std::string m = seed;
      switch (rng() % 4) {
        case 0:  // a few bytes flipped anywhere
          for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) m[rng() % m.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 1:  // a byte flipped in the last 200 (the directory and end records)
          m[m.size() - 1 - rng() % std::min<std::size_t>(200, m.size())] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 2:  // a piece cut out of the middle
          m.erase(rng() % m.size(), 1 + rng() % 64);
          break;
        default:  // a 32-bit field set to an extreme
          if (m.size() > 4) {
            const std::size_t at = rng() % (m.size() - 4);
            const uint32_t v = (rng() & 1) ? 0xFFFFFFFFu : 0x7FFFFFF0u;
            for (int k = 0; k < 4; ++k) m[at + k] = static_cast<char>(v >> (8 * k));
          }
      }
      EXPECT_EQ(run(m), 0);
    }
  }
}
