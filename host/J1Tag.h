// The J1 tag table: the host writes staged in NVRAM until the write dispatchers have put them on
// the disks. This is its least form, for the start-up sequence: no write is staged yet, so starting
// it does nothing. The write journal completes it. One instance (GetInstance).
#pragma once

#include "util/StatusCode.h"

class J1Tag {
  public:
    static J1Tag* GetInstance();

    J1Tag(J1Tag const&) = delete;
    J1Tag& operator=(J1Tag const&) = delete;

    // Creates the post-write worker's semaphores (with false): none in this form. Success.
    StatusCode Initialize(bool);

  private:
    J1Tag() = default;
};
