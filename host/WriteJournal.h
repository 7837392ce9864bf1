// The host-write side of the J1 journal: the shared write buffers and their staging. This is its
// least form, for the start-up sequence: starting it does nothing yet. The host I/O path completes
// it. One instance (GetInstance).
#pragma once

#include "util/StatusCode.h"

class WriteJournal {
  public:
    static WriteJournal* GetInstance();

    WriteJournal(WriteJournal const&) = delete;
    WriteJournal& operator=(WriteJournal const&) = delete;

    // Starts its tasks: none in this form. Success.
    StatusCode Initialize();

  private:
    WriteJournal() = default;
};
