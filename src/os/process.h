#pragma once

// Running the operating system's own tools ("arp", "powershell", "wmic") and
// capturing what they print.
//
// The agent runs with the highest privilege of the machine, so a tool is
// never looked up through the search path or the working directory: it is
// named by its full path in the system directory (Windows) or in one of the
// fixed system directories (Linux), and its arguments are handed over as a
// list, never through a shell. Every run has a time limit: a tool that hangs
// is killed together with the processes it started, and the run fails.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stop.h"

namespace kestrune::os {

// How long a system tool may run before it is killed.
inline constexpr std::chrono::milliseconds kCommandTimeout{30000};

// How much a system tool may print. The tools read here print kilobytes; one
// that goes on past this is broken or hostile, and keeping what it writes
// would only grow the agent.
inline constexpr std::size_t kOutputLimit = std::size_t{4} << 20;

struct ProcessOptions {
    std::chrono::milliseconds timeout{kCommandTimeout};
    // Bytes of standard output kept at most; a tool that writes more is
    // killed and the run fails.
    std::size_t outputLimit = kOutputLimit;
    // A stop ends the run at once: the tool is killed and the run fails.
    base::StopToken stop;
};

// The full path of a system tool, or an error when it is not installed.
// Windows: "<system directory>\<name>.exe", with the tools that live below
// it ("powershell", "wmic") in their own folders. Linux: the first of
// /usr/sbin, /usr/bin, /sbin, /bin that holds an executable `name`.
// Names holding a path separator are refused.
base::Result<std::string> systemToolPath(std::string_view name);

// Runs the program at the absolute path `program` with `args` (the program
// name is not repeated in them), standard input and standard error empty,
// and returns everything it wrote to standard output. Fails when the path is
// not absolute, the program cannot be started, it ends with a non-zero exit
// status, it outlives `options.timeout`, it writes more than
// `options.outputLimit` bytes, or `options.stop` is requested; in the last
// three cases the program and every process it started are killed before
// this returns. No process, handle or pipe outlives the call.
base::Result<std::string> runProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options = {});

// False for the variables a child must not see: the agent's settings that
// hold secrets (its token, the backend URL, the SNMP community) and proxy
// settings, which may carry credentials. Names compare without case, as
// Windows treats them. Children get every other variable of the agent.
bool passedToChildren(std::string_view name);

// The error of a run killed for writing more than `limit` bytes.
std::string outputLimitError(const std::string& program, std::size_t limit);

// systemToolPath and runProcess in one step.
base::Result<std::string> runSystemTool(std::string_view name, const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

} // namespace kestrune::os
