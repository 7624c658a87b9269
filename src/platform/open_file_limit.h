// The process's limit of open files. A desktop session usually starts programs with a soft
// limit of 1,024 while the hard limit is far higher; a local server that many agent tools
// post to raises it so idle clients cannot starve the ordinary ones.
#pragma once
#include <cstdint>

#include "core/error.h"

namespace nimbet::platform {

// Raises the soft limit to the hard one; returns the new soft limit (unchanged when it was
// already there). RLIM_INFINITY reads as UINT64_MAX.
Result<uint64_t> raise_open_file_limit();

}  // namespace nimbet::platform
