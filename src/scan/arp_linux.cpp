#include "scan/arp.h"

#include <fstream>
#include <sstream>

namespace kestrune::scan {

ArpSource defaultArpSource() {
    ArpSource source;
    if (auto arp = os::systemToolPath("arp")) {
        source.arpCommand = std::move(*arp);
    }
    source.procArpPath = "/proc/net/arp";
    return source;
}

std::vector<std::string> ReadArpTable(const ArpSource& source) {
    if (!source.arpCommand.empty()) {
        os::ProcessOptions options;
        options.timeout = source.commandTimeout;
        options.stop = source.stop;
        auto output = os::runProcess(source.arpCommand, {"-a"}, options);
        if (!output) {
            return {};
        }
        return parseArpOutput(*output);
    }
    // Most hosts no longer ship "arp"; the kernel's own table says the same.
    std::ifstream in(source.procArpPath);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseProcNetArp(text.str());
}

std::vector<std::string> ReadArpTable() { return ReadArpTable(defaultArpSource()); }

} // namespace kestrune::scan
