// The host request handler: it takes the admitted host reads and writes and stages or serves them.
// This is its least form, for the start-up sequence: starting it does nothing yet. The host I/O
// path completes it. One instance (GetInstance).
#pragma once

#include "util/StatusCode.h"

class TopEnd {
  public:
    static TopEnd* GetInstance();

    TopEnd(TopEnd const&) = delete;
    TopEnd& operator=(TopEnd const&) = delete;

    // Starts its tasks: none in this form. Success.
    StatusCode Initialize();

  private:
    TopEnd() = default;
};
