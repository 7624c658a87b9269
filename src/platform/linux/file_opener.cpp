#include "platform/file_opener.h"

#include "platform/spawn_wait.h"

namespace nimbet::platform {

Result<int> SpawnFileOpener::open_and_wait(const std::string& target) { return spawn_and_wait(program_, {target}); }

}  // namespace nimbet::platform
