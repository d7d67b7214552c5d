// How many client connections the server may have open at once.
#pragma once

namespace tessadon::sim {

// Keeps the client connections below a limit, refusing (closing at once)
// the ones beyond it, so that accepting never fails for want of a file
// descriptor: gRPC 1.51 stops listening for good the first time accept()
// fails with "Too many open files". The limit counts descriptors, which
// the kernel hands out lowest first: a connection whose descriptor number
// is `lowest_refused` or more is refused. `connections` is that limit in
// connections, for the log. Call before the server starts; 0 turns it off.
void LimitConnections(int lowest_refused, int connections);

}  // namespace tessadon::sim
