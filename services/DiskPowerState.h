// The disk power manager's state, as the calendar server reads it before it stores its alarms: the
// state's number, and whether the disks are up (active, idle or waking). Defined in disk/.
#pragma once

#include <cstdint>

uint32_t DiskPowerState(bool& up);
