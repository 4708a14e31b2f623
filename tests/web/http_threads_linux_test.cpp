#include "web/http_curl_driver_linux.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop.h"
#include "web/http_client.h"
#include "testing/http_target.h"
#include "testing/latch.h"
#include "testing/trusted_ca.h"

namespace kestrune::web::http {
namespace {

// Threads of this process, and those among them with a given name prefix.
struct TaskCounts {
    int all = 0;
    int named = 0;
};

TaskCounts tasks(const std::string& prefix) {
    TaskCounts counts;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) {
            continue; // ended while listed
        }
        ++counts.all;
        counts.named += name.starts_with(prefix) ? 1 : 0;
    }
    return counts;
}

// The threads named with `prefix` once `expected` of them are: a new thread
// names itself a moment after it starts.
int namedThreads(const std::string& prefix, int expected) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int named = tasks(prefix).named;
    while (named != expected && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
        named = tasks(prefix).named;
    }
    return named;
}

class HttpThreads : public ::testing::Test {
protected:
    void SetUp() override {
        target = testing::HttpTarget::start();
        ASSERT_TRUE(target) << "http_target.py did not start";
    }
    HttpRequest request(const std::string& url) const {
        HttpRequest made;
        made.url = url;
        made.timeout = std::chrono::seconds(20);
        return made;
    }
    std::unique_ptr<testing::HttpTarget> target;
};

// Preparing loads and parses everything ahead of the first exchange but
// starts no thread; the first plain and the first HTTPS exchange start one
// driver each, and later ones reuse them.
TEST_F(HttpThreads, DriversStartWithTheirFirstExchange) {
    if (CurlDriver::runningDrivers(false) != 0 || CurlDriver::runningDrivers(true) != 0) {
        GTEST_SKIP() << "an earlier test of this process started the drivers";
    }
    const int before = tasks("").all;
    ASSERT_TRUE(prepareHttpClient());
    EXPECT_LE(tasks("").all, before); // loose: the peer's helpers may come and go
    EXPECT_EQ(namedThreads("http-", 0), 0);
    EXPECT_EQ(CurlDriver::runningDrivers(false), 0);
    EXPECT_EQ(CurlDriver::runningDrivers(true), 0);

    testing::TrustedTestCA trusted(target->caFile());
    const struct {
        bool secure;
        const char* thread;
    } cases[] = {{false, "http-plain"}, {true, "http-tls-"}};
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            HttpRequest sent = request(c.secure ? target->tlsURL("/status/204") : target->url("/status/204"));
            if (c.secure) {
                sent.trustedCaFile = trusted.extraRootCA();
            }
            auto response = httpRequest(sent);
            ASSERT_TRUE(response) << sent.url << ": " << response.error();
            EXPECT_EQ(response->statusCode, 204);
            EXPECT_EQ(CurlDriver::runningDrivers(c.secure), 1) << sent.url;
            EXPECT_EQ(namedThreads(c.thread, 1), 1) << sent.url;
        }
    }
    EXPECT_EQ(namedThreads("http-", 2), 2);
}

// Many first exchanges at once start one driver of each kind, which all of
// them get.
TEST_F(HttpThreads, ConcurrentFirstExchangesStartOneDriver) {
    constexpr int kCallers = 16;
    for (const bool secure : {false, true}) {
        std::vector<CurlDriver*> got(kCallers, nullptr);
        testing::Latch ready(kCallers);
        {
            std::vector<std::jthread> callers;
            for (int i = 0; i < kCallers; ++i) {
                callers.emplace_back([&, i] {
                    ready.arrive_and_wait();
                    auto driver = CurlDriver::forHost(secure, "localhost", 1000 + i);
                    got[i] = driver ? *driver : nullptr;
                });
            }
        }
        ASSERT_NE(got.front(), nullptr);
        for (CurlDriver* driver : got) {
            EXPECT_EQ(driver, got.front()) << (secure ? "https" : "http");
        }
        EXPECT_EQ(CurlDriver::runningDrivers(secure), 1);
        EXPECT_EQ(namedThreads(secure ? "http-tls-" : "http-plain", 1), 1);
    }
}

// Another HTTPS driver starts only while every running one is busy: the
// busy load of exchanges to a silent server on the first brings the second.
TEST_F(HttpThreads, MoreTlsDriversStartOnlyUnderLoad) {
    if (CurlDriver::maxTlsDrivers() < 2) {
        GTEST_SKIP() << "one core: one HTTPS driver";
    }
    testing::TrustedTestCA trusted(target->caFile());
    const auto first = CurlDriver::forHost(true, "localhost", target->tlsPort());
    ASSERT_TRUE(first) << first.error();
    if (CurlDriver::runningDrivers(true) != 1) {
        GTEST_SKIP() << "an earlier test of this process started more drivers";
    }
    base::StopSource stop;
    std::vector<std::jthread> waiting;
    for (int i = 0; i < CurlDriver::kBusyLoad; ++i) {
        waiting.emplace_back([&] {
            HttpRequest sent = request(target->tlsURL("/silent"));
            sent.trustedCaFile = trusted.extraRootCA();
            sent.stop = stop.get_token();
            (void)httpRequest(sent);
        });
    }
    // Each request is on the first driver once it has been handed over.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((*first)->load() < CurlDriver::kBusyLoad && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    ASSERT_EQ((*first)->load(), CurlDriver::kBusyLoad);
    EXPECT_EQ(CurlDriver::runningDrivers(true), 1);

    auto next = CurlDriver::forHost(true, "localhost", target->tlsPort());
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, *first);
    EXPECT_EQ(CurlDriver::runningDrivers(true), 2);
    EXPECT_EQ(namedThreads("http-tls-", 2), 2);

    stop.request_stop();
    waiting.clear();
    EXPECT_EQ((*first)->load(), 0);
}

} // namespace
} // namespace kestrune::web::http
