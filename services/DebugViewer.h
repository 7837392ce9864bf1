// The interactive debug viewer: a text menu on the process's console (the `-d` option), each
// choice sent as one request to the debug request server and its replies printed whole. Runs on the
// start-up task; it holds the debug-queue lock for each exchange, like every client of the queues.
#pragma once

// Runs the menu on standard input and output. Returns only when a debug queue cannot be opened or
// the input ends.
void DebugViewerMain();
