// The connect operations the phone link's reconnect loop and device commands run on.
#pragma once
#include "ble/connect_routines.h"

namespace nimbet::program {

// The connect flow's own functions (src/ble/ble_connect.h), handed to the reconnect loop
// and the device commands.
ble::ConnectRoutines ble_connect_routines();

}  // namespace nimbet::program
