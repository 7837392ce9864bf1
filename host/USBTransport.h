// The host transport. This is its least form, for the debug requests: no transfer profile is kept,
// so the profile prints nothing. The host I/O subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

class USBTransport {
  public:
    static USBTransport* GetInstance();

    USBTransport(USBTransport const&) = delete;
    USBTransport& operator=(USBTransport const&) = delete;

    // The transfer profile (debug request 4): prints nothing.
    void profileShow(std::ostream& out);

  private:
    USBTransport() = default;
};
