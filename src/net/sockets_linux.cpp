#include "net/sockets.h"

namespace kestrune::net {

// The system's sockets need no start-up here.
void startSockets() {}

} // namespace kestrune::net
