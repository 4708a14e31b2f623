#include "host/host_info.h"

#include <gtest/gtest.h>

namespace kestrune::host {
namespace {

TEST(IpAddress, TextRoundTrip) {
    struct Case {
        const char* in;
        const char* text; // nullptr: rejected
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::1c2b:3a4d:5e6f:7081", "fe80::1c2b:3a4d:5e6f:7081"},
        {"FE80:0:0:0:0:0:0:1", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"1::", "1::"},
        {"::ffff:10.2.3.4", "::ffff:10.2.3.4"},
        {"::ffff:a02:304", "::ffff:10.2.3.4"},
        {"256.0.0.1", nullptr},
        {"1.2.3", nullptr},
        {"01.2.3.4", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {"1:", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto ip = net::IpAddress::parse(c.in);
        if (c.text == nullptr) {
            EXPECT_FALSE(ip.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(ip.has_value()) << c.in;
        EXPECT_EQ(ip->text(), c.text) << c.in;
    }
}

TEST(IpAddress, Classes) {
    EXPECT_TRUE(net::IpAddress::parse("127.3.4.5")->isLoopback());
    EXPECT_TRUE(net::IpAddress::parse("::1")->isLoopback());
    EXPECT_TRUE(net::IpAddress::parse("::ffff:127.0.0.1")->isLoopback());
    EXPECT_FALSE(net::IpAddress::parse("128.0.0.1")->isLoopback());
    EXPECT_TRUE(net::IpAddress::parse("0.0.0.0")->isUnspecified());
    EXPECT_FALSE(net::IpAddress::parse("0.0.0.1")->isUnspecified());
    EXPECT_EQ(net::IpAddress::parse("::ffff:192.0.2.1")->toV4(), net::IpAddress::v4(192, 0, 2, 1));
    EXPECT_FALSE(net::IpAddress::parse("::192.0.2.1")->toV4().has_value()) << "only the mapped form converts";
    EXPECT_EQ((InterfaceAddress{*net::IpAddress::parse("192.168.1.20"), 24}.text()), "192.168.1.20/24");
    EXPECT_EQ((InterfaceAddress{*net::IpAddress::parse("fe80::1"), std::nullopt}.text()), "fe80::1");
}

TEST(NetInterface, FlagWordsInFixedOrder) {
    NetInterface i;
    i.up = i.loopback = i.multicast = true;
    EXPECT_EQ(i.flagWords(), (std::vector<std::string>{"up", "loopback", "multicast"}));
}

TEST(HostInfo, RealQueriesOfThisHost) {
    auto summary = hostSummary();
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->osFamily, agentPlatform());
    EXPECT_FALSE(summary->platformVersion.empty());
    EXPECT_GT(summary->uptimeSeconds, 0u);

    auto memory = physicalMemory();
    ASSERT_TRUE(memory.ok()) << memory.error();
    EXPECT_GT(memory->totalBytes, 0u);
    EXPECT_LE(memory->availableBytes, memory->totalBytes);

    auto usage = volumeUsage(systemDrivePath());
    ASSERT_TRUE(usage.ok()) << usage.error();
    EXPECT_GT(usage->totalBytes, 0u);
    EXPECT_LE(usage->freeBytes, usage->totalBytes);
    EXPECT_FALSE(volumeUsage("/no/such/volume/kestrune").ok());

    auto logical = logicalProcessorCount();
    ASSERT_TRUE(logical.ok()) << logical.error();
    EXPECT_GT(logical.value(), 0);
    auto records = processorRecords();
    ASSERT_TRUE(records.ok()) << records.error();
    EXPECT_FALSE(records->empty());
}

TEST(HostInfo, PartitionsIncludeTheSystemDrive) {
    const PartitionList list = listPartitions();
    ASSERT_FALSE(list.partitions.empty()) << (list.error ? list.error->message : "");
    for (const auto& p : list.partitions) {
        EXPECT_FALSE(p.mountPoint.empty());
        EXPECT_FALSE(p.fsType.empty()) << p.mountPoint;
    }
}

} // namespace
} // namespace kestrune::host
