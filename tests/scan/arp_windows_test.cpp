#include "scan/arp.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/peer.h"

namespace kestrune::scan {
namespace {

// The neighbour table as the system keeps it, read under Wine from the
// test namespace's own kernel table, which the peer fills.
TEST(ReadArpTableWindows, ReadsTheNeighbourTableOncePerAddress) {
    auto peer = testing::Peer::startPython("arp_neighbours.py");
    ASSERT_TRUE(peer);
    const std::vector<std::string> ips = ReadArpTable();
    for (const auto& expected : peer->info().at("addresses")) {
        EXPECT_EQ(std::count(ips.begin(), ips.end(), expected.get<std::string>()), 1)
            << expected.get<std::string>() << " in " << ::testing::PrintToString(ips);
    }
    for (const auto& ip : ips) {
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    }
    peer->stop();
}

} // namespace
} // namespace kestrune::scan
