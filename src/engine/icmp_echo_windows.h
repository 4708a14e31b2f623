#pragma once

// The reply buffers of IcmpSendEcho2 / Icmp6SendEcho2 as this agent reads
// them (engine/echo_reply.h), exposed for tests. Windows only.

#include <windows.h>

#include "engine/echo_reply.h"
