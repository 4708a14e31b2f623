// SNMP checks of a peer that never answers: what thousands of them waiting
// at once hold. The peer is a bound UDP port on loopback that reads nothing,
// so no "port unreachable" ends the waits early. (On Windows each waiting
// receive is handed its buffer up front; the completion port needs one.)

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check/snmp_client.h"
#include "engine/engine.h"
#include "engine/receive_buffers.h"
#include "os/unique_fd.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;

// A UDP port on 127.0.0.1 that takes datagrams and never answers.
struct SilentPort {
    SilentPort() {
        fd = os::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
    }
    os::UniqueFd fd;
    std::uint16_t port = 0;
};

TEST(SnmpSilentPeer, TwoThousandWaitingChecksHoldLittleReceiveBuffer) {
    constexpr std::size_t kChecks = 2000;
    constexpr std::size_t kBound = 8u << 20;
    SilentPort silent;
    ASSERT_NE(silent.port, 0);
    engine::Engine engine({.threads = 2, .lookupThreads = 1});
    base::StopSource stop;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < kChecks; ++i) {
        SnmpClientOptions options;
        options.host = "127.0.0.1";
        options.port = silent.port;
        options.community = "public";
        options.timeout = std::chrono::hours(1); // only the stop ends them
        options.retries = 0;
        startSnmpGet(engine, std::move(options), {"1.3.6.1.2.1.1.3.0"}, stop.get_token(),
                     [&](base::Result<SnmpResponse> response) {
                         std::lock_guard lock(mutex);
                         errors.push_back(response ? std::string("answered") : response.error());
                         changed.notify_all();
                     });
    }
    // Every check sent its request and waits for the answer.
    for (;;) {
        {
            std::lock_guard lock(mutex);
            ASSERT_TRUE(errors.empty()) << "a check of a silent peer ended: " << errors.front();
        }
        if (engine::receiveBufferUse().waiting >= kChecks) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto use = engine::receiveBufferUse();
    EXPECT_EQ(use.waiting, kChecks);
    EXPECT_LT(use.bytes, kBound) << use.waiting << " waiting receives hold " << use.bytes << " bytes";

    stop.request_stop();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return errors.size() == kChecks; });
    for (const auto& error : errors) {
        EXPECT_EQ(error, "snmp get: request cancelled");
    }
    lock.unlock();
    EXPECT_EQ(engine::receiveBufferUse().waiting, 0u);
    EXPECT_EQ(engine::receiveBufferUse().bytes, 0u);
}

} // namespace
} // namespace kestrune::check
