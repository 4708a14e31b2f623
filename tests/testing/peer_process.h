#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/peer.h"

namespace kestrune::testing {

// The operating-system side of a peer: a Linux process started by fork/exec
// on Linux, or through CreateProcess (which Wine hands to the Linux side)
// under Wine.
struct Peer::Process {
    static std::unique_ptr<Process> spawn(const std::vector<std::string>& argv);
    virtual ~Process() = default;
    virtual bool alive() = 0;
    // Asks the process to end and waits up to a few seconds for it.
    virtual void terminate() = 0;
};

} // namespace kestrune::testing
