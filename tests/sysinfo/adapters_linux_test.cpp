// The first pass over the interfaces of a network namespace the test builds:
// only a thread that entered it sees it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sysinfo/collector.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {
namespace {

class AdapterNamespace {
public:
    // Loopback only, or (`populated`) with the interfaces below as well.
    explicit AdapterNamespace(bool populated)
        : name_("kinv2-" + std::to_string(::getpid()) + "-" + std::to_string(next()++)) {
        const std::string ns = "ip netns exec " + name_ + " ";
        ok_ = run("ip netns add " + name_) && run(ns + "ip link set lo up");
        const char* steps[] = {
            // Up with addresses: listed.
            "ip link add ka1 address 02:00:00:00:0a:01 type veth peer name ka2",
            "ip addr add 10.20.0.5/16 dev ka1",
            "ip -6 addr add fd00:20::5/64 dev ka1 nodad",
            "ip link set ka1 up",
            // Has an address but is down: left out.
            "ip addr add 10.21.0.1/24 dev ka2",
            // Up without any address: left out.
            "ip link add kb1 type veth peer name kb2",
            "sysctl -q -w net.ipv6.conf.kb1.disable_ipv6=1",
            "ip link set kb1 up",
        };
        for (const char* step : steps) {
            ok_ = ok_ && (!populated || run(ns + step));
        }
    }
    ~AdapterNamespace() { run("ip netns del " + name_); }
    AdapterNamespace(const AdapterNamespace&) = delete;
    AdapterNamespace& operator=(const AdapterNamespace&) = delete;

    bool ok() const { return ok_; }

    void inside(const std::function<void()>& body) const {
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            ASSERT_EQ(entered, 0);
            body();
        }).join();
    }

private:
    static int& next() {
        static int counter = 0;
        return counter;
    }
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_;
    bool ok_ = false;
};

TEST(AdaptersLinux, LiveInterfacesOfTheNamespace) {
    AdapterNamespace ns(true);
    ASSERT_TRUE(ns.ok()) << "cannot build the test namespace (needs root and ip)";
    ns.inside([] {
        protocol::SystemReport report;
        collectAdapters(report);
        ASSERT_TRUE(report.Adapters.has_value());
        ASSERT_EQ(report.Adapters->size(), 1u);
        const auto& adapter = report.Adapters->front();
        EXPECT_EQ(adapter.Name, "ka1");
        EXPECT_EQ(adapter.MAC, "02:00:00:00:0a:01");
        EXPECT_FALSE(adapter.Physical) << "a veth interface has no device behind it";
        ASSERT_TRUE(adapter.Address.has_value());
        std::vector<std::string> ips;
        for (const auto& address : *adapter.Address) {
            ips.push_back(address.IP);
            EXPECT_EQ(address.Mask, "");
        }
        // The kernel's order: IPv4 first, then the IPv6 addresses.
        ASSERT_GE(ips.size(), 2u);
        EXPECT_EQ(ips[0], "10.20.0.5/16");
        EXPECT_NE(std::find(ips.begin(), ips.end(), "fd00:20::5/64"), ips.end());

        // The sysfs this thread sees is the test machine's, not the
        // namespace's: its hardware interfaces are not in the namespace's
        // interface list and so are not added.
        const auto whole = CollectSystemReport();
        ASSERT_TRUE(whole.Adapters.has_value());
        EXPECT_EQ(whole.Adapters->size(), 1u);
    });
}

TEST(AdaptersLinux, OnlyLoopbackGivesNull) {
    AdapterNamespace ns(false);
    ASSERT_TRUE(ns.ok()) << "cannot build the test namespace (needs root and ip)";
    ns.inside([] {
        protocol::SystemReport report;
        collectAdapters(report);
        EXPECT_FALSE(report.Adapters.has_value());
    });
}

} // namespace
} // namespace kestrune::sysinfo
