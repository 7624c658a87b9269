// The connect operations the phone link's reconnect loop and device commands run on.
#pragma once
#include "ble/connect_routines.h"

namespace nimbet::program {

// Adapter choice (cached in the manager) and the name test are built here; the connect
// flow, the guarded discovery connect and the saved-address connect answer
// "connect flow is not available yet" until the connect flow is wired in.
ble::ConnectRoutines ble_connect_routines();

}  // namespace nimbet::program
