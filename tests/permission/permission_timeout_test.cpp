#include <gtest/gtest.h>

#include "permission/permission_queue.h"
#include "permission_rig.h"

using namespace nimbet;
using namespace nimbet::permission;

// A request times out with its tool's configured timeout, except that Cline, which kills a
// hook after 120 s and then runs the tool, gets its answer in time.
TEST(PermissionTimeout, ClineIsAnsweredBeforeItStopsWaiting) {
  struct Case {
    const char* tool;
    uint64_t configured, want;
  };
  for (const Case& c : {Case{"cline", 300, 110}, Case{"cline", 590, 110}, Case{"cline", 111, 110},
                        Case{"cline", 110, 110}, Case{"cline", 60, 60}, Case{"cline", 0, 0}, Case{"claude", 300, 300}}) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.configured));
    test::PermissionRig rig;
    auto config = rig.tool_configs->config_for(c.tool);
    ASSERT_TRUE(config);
    config->timeout_seconds = c.configured;
    ASSERT_TRUE(rig.tool_configs->save(c.tool, *config, {}));
    EXPECT_EQ(permission_timeout(rig.state, c.tool).secs, c.want);
    EXPECT_EQ(permission_timeout(rig.state, "Cline").secs, std::string(c.tool) == "cline" ? c.want : 10);
  }
}
