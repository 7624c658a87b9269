// The pet library of the real program: built-in pets installed at start, the default active
// pet, and a removal through the command line that survives a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "pets/zededu_manager.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

// A file that cannot be read counts as empty text, so a missing one fails the comparison at the
// caller, or makes the JSON parse in active_id throw.
std::string slurp(const fs::path& p) { return nimbet::files::read_file(p).value_or(""); }

// Bytes and modification time of every file below `root`.
std::map<std::string, std::pair<std::string, int64_t>> stamps(const fs::path& root) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // The time is in nanoseconds, seconds times 10^9 plus the rest, so a file rewritten with the
    // same bytes still shows by its newer time. The cast to 64 bits comes before the
    // multiplication.
    out[e.path().lexically_relative(root).string()] = {slurp(e.path()),
                                                       int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// A failed ASSERT leaves only this helper, not the test that called it. The signal waits for the
// running line, so start-up has got that far before the program is told to stop.
void start_and_stop(const Folders& f) {
  Child c(f.options());
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
}

std::string active_id(const fs::path& pets) { return nlohmann::json::parse(slurp(pets / "active_pet.json"))["id"]; }

}  // namespace

TEST(PetsE2E, BuiltInPetsAreInstalledAndARemovedOneStaysRemoved) {
  Port7337Lock port_lock;
  Folders f;
  const fs::path pets = f.app_dir() / "pets";
  // The packages sit beside the program's folder: with NIMBET_BIN_DIR as /b/bin this is
  // /b/resources/pet_packages.
  const fs::path shipped = fs::path(NIMBET_BIN_DIR).parent_path() / "resources" / "pet_packages";

  start_and_stop(f);
  for (const std::string id : {"blob", "sprout"}) {
    std::set<std::string> files;
    for (auto& e : fs::directory_iterator(pets / id)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"builtin.json", "pet.json", "spritesheet.webp"})) << id;
    const std::string fingerprint = nimbet::pets::sha256_hex(slurp(shipped / (id + ".zip")));
    EXPECT_EQ(slurp(pets / id / "builtin.json"), "{\n  \"fingerprint\": \"" + fingerprint + "\"\n}");
  }
  const std::string active = active_id(pets);
  ASSERT_TRUE(active == "blob" || active == "sprout") << active;
  const std::string other = active == "blob" ? "sprout" : "blob";

  // Taken while no program runs, so whatever differs later was written by the second start.
  const auto before = stamps(pets);
  {
    Child c(f.options());
    ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
    EXPECT_EQ(stamps(pets), before);  // the second start changed nothing
    c.write_stdin("{\"id\":1,\"cmd\":\"zededu_uninstall\",\"args\":{\"id\":\"" + active + "\"}}\n");
    EXPECT_EQ(c.wait_for_line("{\"id\":1,"), "{\"id\":1,\"ok\":null}") << c.out_so_far();
    EXPECT_EQ(c.wait_for_line("pet:changed"), "{\"event\":\"pet:changed\",\"payload\":\"" + other + "\"}");
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait().exit_code, 0);
  }

  // Another start is where a built-in pet could be installed again; the removed one must stay away
  // and the new choice must hold.
  start_and_stop(f);
  EXPECT_FALSE(fs::exists(pets / active));
  EXPECT_TRUE(fs::exists(pets / other / "spritesheet.webp"));
  EXPECT_EQ(active_id(pets), other);
  // The removal is recorded by the package's SHA-256, the same value builtin.json held, not by the
  // pet's id.
  const std::string fingerprint = nimbet::pets::sha256_hex(slurp(shipped / (active + ".zip")));
  EXPECT_EQ(slurp(pets / "deleted_builtin_pets.json"), "[\n  \"" + fingerprint + "\"\n]");
}
