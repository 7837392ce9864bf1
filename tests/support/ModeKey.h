// A mode switch of the flash configuration ("ReadOnly", "HostReadOnly", "NoBgThreads") turned on
// for a test's span and read as a start reads it; turned off and read again at the end.
#pragma once

#include <gtest/gtest.h>

#include "services/FlashConfigData.h"
#include "system/SystemManager.h"

namespace kovtest {

class ModeKey {
  public:
    explicit ModeKey(char const* name, bool on = true) : mName(name) { set(on ? 1 : 0); }
    ~ModeKey() { set(0); }
    ModeKey(ModeKey const&) = delete;
    ModeKey& operator=(ModeKey const&) = delete;

  private:
    void set(uint32_t value) {
        EXPECT_EQ(FlashConfigData::GetInstance()->SetValueUint32(mName, value), StatusCode::Success);
        SystemManager::GetInstance()->readModeKeys();  // prints the start's line of a switch that is on
    }

    char const* mName;
};

}  // namespace kovtest
