// How many client connections a server may have open at once, and which
// give way first when descriptors run short. For both serving tools; see
// connection_limit.cpp for why this replaces accept4().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tessadon::tools {

// Keeps the client connections below a limit, refusing (closing at once)
// the ones beyond it, so that accepting never fails for want of a file
// descriptor: gRPC 1.51 stops listening for good the first time accept()
// fails with "Too many open files". The limit counts descriptors, which
// the kernel hands out lowest first: a connection whose descriptor number
// is `lowest_refused` or more is refused. `connections` is that limit in
// connections, for the log. Call before the server starts; 0 turns it off.
void LimitConnections(int lowest_refused, int connections);

// Once `high_water` accepted connections are open (and whenever one is
// refused), the oldest that have sent no byte for `quiet` are shut down
// until an eighth fewer are open. 0 turns it off. Needs LimitConnections.
void DropSilentConnections(int high_water, std::chrono::milliseconds quiet);
std::uint64_t SilentConnectionsDropped();

// When dropping the silent ones leaves too many open, the oldest of those
// open for at least `grace` for which `may_go(fd)` is true are shut down
// too, until an eighth fewer are open. `kind` names them in the warning
// ("connections that have not logged in"). `may_go` runs on gRPC's threads
// with the limit's lock held, once for each connection it might drop: it
// must be quick and must not call into gRPC. Null: no connection goes this way.
// Returns once no earlier `may_go` runs any more.
void DropConnectionsThatMayGo(std::chrono::milliseconds grace,
                              std::function<bool(int fd)> may_go, std::string kind);

// Where the warnings of refused and dropped connections go (none: nowhere).
// Called from gRPC's threads.
void SetConnectionWarning(std::function<void(const std::string&)> warn);

// Raises the soft open-file limit to the hard one, since every connection
// takes a descriptor; the limit that holds afterwards.
int RaiseFileLimit();

// The lowest descriptor number that is free, which the kernel hands out
// next: how many the process holds, give or take a gap.
int LowestFreeDescriptor();

}  // namespace tessadon::tools
