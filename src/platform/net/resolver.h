#pragma once

// Reverse name lookups (address to name) that never hold their caller past a
// time limit or a stop.

#include <chrono>
#include <string>

#include "base/result.h"
#include "base/stop.h"

namespace kestrune::platform {

// The first name the system resolver gives for the address text `ip` (a PTR
// lookup, or the hosts file), exactly as the resolver writes it. Fails when
// the text is not an address, no name is found, `limit` passes first
// ("timed out") or `stop` is requested ("canceled"). A lookup the system
// resolver cannot abandon finishes on its own in the background; its result
// is dropped.
base::Result<std::string> reverseLookup(const std::string& ip, std::chrono::milliseconds limit,
                                  base::StopToken stop = {});

// The blocking system call behind reverseLookup, one per platform.
base::Result<std::string> reverseLookupBlocking(const std::string& ip);

} // namespace kestrune::platform
