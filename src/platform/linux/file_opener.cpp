/*
 * Opens a target by passing it as the sole argument to the configured program through
 * spawn_detached.
 */
#include "platform/file_opener.h"

#include "platform/spawn_wait.h"

namespace nimbet::platform {

Status SpawnFileOpener::open(const std::string& target) { return spawn_detached(program_, {target}); }

}  // namespace nimbet::platform
