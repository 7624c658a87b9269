// nimbet-hook starts once per agent event: it must not drag in the desktop program's libraries.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/child_process.h"

using namespace nimbet::test;

TEST(HookLink, OnlyTheCRuntime) {
  if (!std::filesystem::exists("/usr/bin/ldd")) GTEST_SKIP() << "no ldd";
  auto r = run({.argv = {"/usr/bin/ldd", std::string(NIMBET_BIN_DIR) + "/nimbet-hook"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* lib : {"boost", "spdlog", "fmt", "ssl", "crypto", "curl", "grpc", "protobuf", "icu", "gtk", "webkit",
                          "sqlite", "re2", "z.so", "stdc++", "secret", "glib"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
  }
}
