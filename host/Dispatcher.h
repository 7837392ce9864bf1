// The read and write dispatchers: the tasks that serve host reads and write staged host writes
// behind. This is its least form, for the start-up sequence: starting it does nothing yet. The host
// I/O path completes it. One instance (GetInstance).
#pragma once

#include "util/StatusCode.h"

class Dispatcher {
  public:
    static Dispatcher* GetInstance();

    Dispatcher(Dispatcher const&) = delete;
    Dispatcher& operator=(Dispatcher const&) = delete;

    // Starts its tasks: none in this form. Success.
    StatusCode Initialize();
    // Starts the write dispatchers at a pack load: none in this form. Success.
    StatusCode LoadDiskPack();

  private:
    Dispatcher() = default;
};
