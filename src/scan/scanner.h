#pragma once

#include <memory>
#include <stop_token>

#include "scan/sender.h"

namespace kestrune::scan {

struct ScanConfig {};

ScanConfig DefaultScanConfig();

// Sweeps the local IPv4 network periodically and queues one "network_scan"
// per sweep through the sender.
class Scanner {
public:
    Scanner(wsSender& sender, ScanConfig config);
    // Runs until `stop` is requested.
    void Run(std::stop_token stop);

private:
    wsSender& sender_;
    ScanConfig config_;
};

std::unique_ptr<Scanner> NewScanner(wsSender& sender, ScanConfig config);

} // namespace kestrune::scan
