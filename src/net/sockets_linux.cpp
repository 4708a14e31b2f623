#include "net/sockets.h"

namespace kestrune::platform::net {

// The system's sockets need no start-up here.
void startSockets() {}

} // namespace kestrune::platform::net
