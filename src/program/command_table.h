// The table of all 81 commands of the web UI with every subsystem's bodies, in the order of
// the command list; the command bridge is built over it.
#pragma once
#include <vector>

#include "app/lib.h"

namespace nimbet::program {

const std::vector<app::CommandSpec>& command_table();

}  // namespace nimbet::program
