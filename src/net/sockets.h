#pragma once

// The socket library's start-up, one for the whole agent: the dialer, the
// check engine, the raw sockets and the reverse lookups all call it before
// their first socket call.

namespace kestrune::net {

// Prepares the socket library once per process (Winsock on Windows; nothing
// elsewhere). Safe to call from any thread, any number of times.
void startSockets();

} // namespace kestrune::net
