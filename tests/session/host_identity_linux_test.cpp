#include "session/host_identity.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestrune::session {
namespace {

// A network namespace of the test's own with two veth pairs: kh0 and kh1 up
// with addresses, kh2 down with one, kh3 down without; only a thread that
// enters it sees them. The peer end of a pair is created first, so the
// interfaces come in name order.
class AddressNamespace {
public:
    AddressNamespace() {
        static std::atomic<int> counter{0};
        name_ = "khost-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const std::string ns = "ip netns exec " + name_ + " ";
        const char* steps[] = {
            "ip link set lo up",
            "ip link add kh1 type veth peer name kh0",
            "ip addr add 10.0.0.5/8 dev kh0",
            "ip link set kh0 up",
            "ip addr add 192.168.1.7/24 dev kh1",
            "ip -6 addr add fd00:77::7/64 dev kh1 nodad",
            "ip link set kh1 up",
            "ip link add kh3 type veth peer name kh2",
            "ip addr add 172.16.9.9/16 dev kh2",
        };
        ok_ = run("ip netns add " + name_);
        for (const char* step : steps) {
            ok_ = ok_ && run(ns + step);
        }
    }
    ~AddressNamespace() { run("ip netns del " + name_); }
    AddressNamespace(const AddressNamespace&) = delete;
    AddressNamespace& operator=(const AddressNamespace&) = delete;

    bool ok() const { return ok_; }

    // Runs `body` on a thread that has entered the namespace.
    void inside(const std::function<void()>& body) const {
        std::thread([&] {
            const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        }).join();
    }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_;
    bool ok_ = false;
};

TEST(LanAddressesLinux, RealInterfacesInKernelOrder) {
    AddressNamespace ns;
    ASSERT_TRUE(ns.ok()) << "cannot build the test namespace (needs root and ip)";
    ns.inside([] {
        EXPECT_EQ(primaryLanIPv4(), "10.0.0.5");
        EXPECT_EQ(allLocalIPv4s(), (std::vector<std::string>{"10.0.0.5", "192.168.1.7"}));
        auto interfaces = host::listInterfaces();
        ASSERT_TRUE(interfaces.ok());
        std::vector<std::string> names;
        for (const auto& i : interfaces.value()) {
            names.push_back(i.name + (i.up ? "+" : "-") + (i.loopback ? "L" : ""));
            if (i.name == "kh1") {
                std::vector<std::string> texts;
                for (const auto& a : i.addresses) {
                    if (a.text().rfind("fe80:", 0) != 0) { // the kernel adds a link-local address of its own
                        texts.push_back(a.text());
                    }
                }
                EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.7/24", "fd00:77::7/64"}));
                EXPECT_EQ(i.hardwareAddr.size(), 17u) << i.hardwareAddr;
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"lo+L", "kh0+", "kh1+", "kh2-", "kh3-"}));
    });
}

} // namespace
} // namespace kestrune::session
