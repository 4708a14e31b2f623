#include "scan/arp.h"

#include <fstream>
#include <sstream>

namespace kestrune::scan {

ArpSource defaultArpSource() { return ArpSource{}; }

std::vector<std::string> ReadArpTable(const ArpSource& source) {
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
