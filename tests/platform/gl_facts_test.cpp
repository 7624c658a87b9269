/*
 * Checks the decision whether OpenGL is drawn in software, in two halves: the judgement on GlFacts
 * filled in by hand, and the reading of those facts from a device folder and two environment
 * variables. The folder is a parameter, so the second half works on a temporary one with plain
 * files in place of device nodes, and neither test depends on the machine's graphics hardware.
 */
#include "platform/gl_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using platform::GlFacts;
using test::ScopedEnv;
using test::TempDir;

TEST(GlFacts, SoftwareWithoutARenderNodeOrWhenTheEnvironmentSaysSo) {
  // Fields a row leaves out keep their defaults. "0" and "FALSE" must count as not forced, so a
  // check for a non-empty value would fail here.
  const std::pair<GlFacts, bool> cases[] = {
      {{.render_node = true}, false},
      {{.render_node = false}, true},
      {{.render_node = true, .libgl_always_software = "1"}, true},
      {{.render_node = true, .libgl_always_software = "true"}, true},
      {{.render_node = true, .libgl_always_software = "0"}, false},
      {{.render_node = true, .libgl_always_software = "FALSE"}, false},
      {{.render_node = true, .gallium_driver = "llvmpipe"}, true},
      {{.render_node = true, .gallium_driver = "softpipe"}, true},
      {{.render_node = true, .gallium_driver = "iris"}, false},
      {{.render_node = true, .gallium_driver = "radeonsi"}, false},
  };
  for (const auto& [facts, software] : cases) {
    EXPECT_EQ(platform::gl_in_software(facts), software)
        << facts.render_node << " '" << facts.libgl_always_software << "' '" << facts.gallium_driver << "'";
  }
}

TEST(GlFacts, ReadsRenderNodesTheUserMayOpenAndTheEnvironment) {
  TempDir dri;
  // Cleared first, so that a value from the session running the tests cannot reach the facts; it
  // reads back as an empty string below.
  ScopedEnv forced("LIBGL_ALWAYS_SOFTWARE", std::nullopt);
  ScopedEnv driver("GALLIUM_DRIVER", "llvmpipe");
  // A card node alone draws nothing for an unprivileged user; a missing folder has no nodes.
  std::ofstream(dri.path() / "card0") << "";
  EXPECT_FALSE(platform::read_gl_facts(dri.path()).render_node);
  EXPECT_FALSE(platform::read_gl_facts(dri.path() / "missing").render_node);
  std::ofstream(dri.path() / "renderD128") << "";
  const auto facts = platform::read_gl_facts(dri.path());
  EXPECT_TRUE(facts.render_node);
  EXPECT_EQ(facts.libgl_always_software, "");
  EXPECT_EQ(facts.gallium_driver, "llvmpipe");
  // Mode 0 leaves the node in the folder but takes away the right to open it, so finding the name
  // is not enough.
  if (::geteuid() != 0) {  // root opens anything
    ::chmod((dri.path() / "renderD128").c_str(), 0);
    EXPECT_FALSE(platform::read_gl_facts(dri.path()).render_node);
  }
}
