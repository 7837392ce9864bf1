// The host, as NBD clients see the array: a server of the fixed newstyle protocol that offers each
// LUN the process presents (system calls 0x6900 and 0x6909) as an export "lun0" ... "lun15" and
// turns its requests into commands of the host transport driver's port (platform/TransportDriver.h),
// its only way to the process. READ and WRITE go on the fast path in pieces of at most 1,024
// blocks (the largest request the export advertises), a READ's reply sent piece by piece as each
// is answered; FLUSH goes on the normal path as a SYNC CACHE (the port sends it once every earlier
// write is answered), a FUA write is followed by one, WRITE_ZEROES of any range inside the export
// is written as zeros in the same pieces. Requests the process could not serve (unaligned, past
// the end, a READ or WRITE above 32 MiB, of no supported kind) are refused here before anything
// reaches it.
//
// It listens on nbd.sock in the box (mode 0600, each peer's uid checked), or on a loopback TCP
// address when one is given. Eight connections at once are in the transmission phase, each kept
// for as long as its client holds it open; a client beyond them waits a few seconds for a place.
// A client that may not go on is told why in the negotiation: the host transport disabled or not
// allowed, its link down, the media not accessible, no such LUN, every place taken. Each
// connection's start and end are logged with the reason. Each connection has a reader and a
// replier thread, so that a client's requests are in flight together as far as the port lets
// them, and replies in request order; a READ's data goes to the client from the port's collector
// as the process answers it, once the replies before it are sent, so that no thread waits between
// the answer and the send; the replier is woken only for what the collector could not send, and
// the reader takes the rest of those READs' answers from the port. While the process's fast-path
// receiver waits for its next command, a connection with nothing to read lends it the watch of
// its socket: the receiver's wait reads a READ of one piece that the port takes at once and
// submits it itself (a read one at a time then wakes no reader), and hands anything else back
// unread. The server's own state is under one lock.
#pragma once

#include "platform/Types.h"

// Starts the server of the bound box: on nbd.sock in `boxDir`, or, when `tcp` is not null, on that
// address ("127.0.0.1:PORT"; PORT 0 takes a free one). ERROR, with a message on standard error,
// for an address that is not a loopback IPv4 address with a port, or a socket that cannot be made.
STATUS nbdServerStart(const char* boxDir, const char* tcp);
// The transport driver's word that what lets the host in may have changed (the transport enabled
// or allowed, the media accessible, the cable): tells the start's readiness (platform/Readiness.h)
// when clients are let in or kept out. Called without the driver's lock.
void nbdServerHostGateChanged();
// Stops accepting and shuts every connection down; their threads end on their own.
void nbdServerStop();
// The TCP port listened on, or 0 when the server listens on nbd.sock or not at all.
int nbdServerTcpPort();
