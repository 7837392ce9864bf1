// What the event log's boot line names: the platform, the array's serial number and the battery's
// state at boot. The system above answers them (defined in system/), each as the manager that
// knows it answers.
#pragma once

#include "util/StatusCode.h"

StatusCode BootPlatformName(char const** name);
StatusCode BootSerialNumber(char* buffer, int size);
StatusCode BootBatteryState(bool& on);
