// Dialing names the test defines itself: a thread of its own gets a private
// mount namespace with its own /etc/hosts, so the names mean the same on every
// machine whatever its hosts file says, and no other thread sees them.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/await.h"
#include "engine/engine.h"
#include "testing/paths.h"
#include "testing/peer.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a thread whose /etc/hosts (and that of the threads it
// starts, such as the engine's and its lookups') is `hosts`. Empty when it ran, else
// what could not be set up.
std::string withHostsFile(const std::string& hosts, const std::function<void()>& body) {
    const std::string file = testing::makeTempDir() + "/hosts";
    std::ofstream(file) << hosts;
    std::string failure;
    std::thread([&] {
        const auto fail = [&](const char* step) { failure = std::string(step) + ": " + std::strerror(errno); };
        if (::unshare(CLONE_NEWNS) != 0) {
            return fail("unshare(CLONE_NEWNS)");
        }
        // Private first, or the bind below would show up in the namespace
        // every other process uses.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return fail("making mounts private");
        }
        if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return fail("binding the hosts file");
        }
        try {
            body();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }).join();
    return failure;
}

class DialName : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = testing::Peer::startPython("tcp_target.py");
        ASSERT_NE(target_, nullptr);
    }
    std::string port() const { return std::to_string(target_->port()); }
    std::string port6() const { return std::to_string(target_->info()["port6"].get<int>()); }

    std::unique_ptr<testing::Peer> target_;
};

// The name has both loopback addresses and each port listens on one of them
// only: whichever address the resolver puts first, one of the two dials gets
// through on its second address.
TEST_F(DialName, TriesEveryAddressTheNameHas) {
    const std::vector<std::string> addresses = {"both.kestrune.test:" + port(), "both.kestrune.test:" + port6()};
    std::vector<std::string> outcomes;
    const auto failure = withHostsFile("127.0.0.1 both.kestrune.test\n::1 both.kestrune.test\n", [&] {
        // Made here, so that its threads and their lookups see the hosts file.
        engine::Engine engine({1, 1});
        for (const auto& address : addresses) {
            const auto status = base::awaitReport<base::Status>(
                [&](engine::Engine::DialDone done) { engine.dialTCP(address, 5s, {}, std::move(done)); });
            outcomes.push_back(status ? "connected" : status.error());
        }
    });
    ASSERT_EQ(failure, "") << "a hosts file of the test's own needs root (CAP_SYS_ADMIN)";
    ASSERT_EQ(outcomes.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(outcomes[i], "connected") << addresses[i];
    }
}

} // namespace
} // namespace kestrune::engine
