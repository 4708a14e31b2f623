#pragma once

// Names the calling thread, so a debugger, /proc/<pid>/task/*/comm and
// Windows' tools tell the agent's long-lived threads apart. At most 15
// characters are kept on Linux; a name that cannot be set is no failure.

namespace kestrune::os {

void nameThisThread(const char* name) noexcept;

} // namespace kestrune::os
