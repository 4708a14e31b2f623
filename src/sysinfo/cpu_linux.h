#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sysinfo/files_linux.h"
#include "sysinfo/hardware.h"

namespace kestrune::sysinfo {

// The processor numbers of a kernel CPU list ("0-3,8,10-11"), in order;
// nullopt when the text is not such a list.
std::optional<std::vector<unsigned>> parseCpuList(std::string_view text);

// The model of /proc/cpuinfo's text: the name of its first "model name"
// line, one record; none when no line names one.
std::vector<host::ProcessorRecord> modelFromCpuInfoText(std::string_view text);

// The processor facts below `root`: the model name of proc/cpuinfo, the
// online logical processors of sys/devices/system/cpu, and their physical
// cores, counted as the distinct sets of hardware threads that share a core.
CPUFacts cpuFactsUnder(const FsPath& root);

} // namespace kestrune::sysinfo
