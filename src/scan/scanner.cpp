#include "scan/scanner.h"

#include "platform/sync.h"

namespace kestrune::scan {

// Placeholder until the sweep lands: waits for the stop and sends nothing.
ScanConfig DefaultScanConfig() { return {}; }

Scanner::Scanner(wsSender& sender, ScanConfig config) : sender_(sender), config_(config) {}

void Scanner::Run(std::stop_token stop) { platform::waitForStop(stop); }

std::unique_ptr<Scanner> NewScanner(wsSender& sender, ScanConfig config) {
    return std::make_unique<Scanner>(sender, config);
}

} // namespace kestrune::scan
