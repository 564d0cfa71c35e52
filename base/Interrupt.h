// A request to stop, made by a signal (Ctrl-C, SIGTERM, a closed terminal) and seen by the flows
// at the points where they can stop without leaving a module in a state nobody is told about.
// Whoever catches the signal records it here; nothing here runs inside a signal handler.
#pragma once

namespace Interrupt {

// The signal that asked the run to stop, 0 while none has. Safe from any thread.
int Requested();
// Records the request (the first signal wins).
void Request(int signal);
// For tests that run several flows in one process.
void Clear();

}  // namespace Interrupt
