// The process's view of the fast path's rings (formats and operations: platform/TransportWire.h):
// the fast-path receiver consumes commands from the request ring, the answer paths produce
// answers in the response ring. What a ring operation reports about a damaged index goes to the
// host transport's error trace. The producer's serialisation is USBTransport's.
#pragma once

#include "platform/TransportWire.h"

// The insert point of the response ring, waiting a tick at a time while the ring is full. The
// caller must be the ring's only producer until it finishes or abandons the slot.
tdCmdResp* UsbQueueWaitResponseInsertPoint(UsbResponseRing* ring);
