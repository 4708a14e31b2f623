#pragma once

// The pipe a child's standard output comes through, exposed so tests can
// read back who may open it. Windows only.

#include <windows.h>

#include <memory>
#include <type_traits>

#include "base/result.h"
#include "os/handles_windows.h"

namespace kestrune::os {

struct OutputPipe {
    UniqueHandle read;  // overlapped, so the wait can also watch the limit and the stop
    UniqueHandle write; // inheritable, for the child
};

// A new named pipe that only this process's user and SYSTEM may open: its
// name can be guessed, and under the default access list another account
// could connect first and feed the agent a tool output of its own.
base::Result<OutputPipe> makeOutputPipe();

} // namespace kestrune::os
