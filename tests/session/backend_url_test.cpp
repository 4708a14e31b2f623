// The backend URL: the one dialed, the one logged, and when the token would travel in clear.

#include "session/backend_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsBackend;

TEST(ClientURL, PutsTheTokenIntoTheQuery) {
    struct Case {
        std::string configured;
        std::string dialed;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1:8080/agent/ws", "ws://127.0.0.1:8080/agent/ws?token=" + kTokenQuery},
        {"ws://h/agent/ws?a=1&b=2", "ws://h/agent/ws?a=1&b=2&token=" + kTokenQuery},
        {"ws://h/agent/ws?b=2&a=1", "ws://h/agent/ws?a=1&b=2&token=" + kTokenQuery},
        {"wss://h:9/x?token=old&token=older&z=%2F", "wss://h:9/x?token=" + kTokenQuery + "&z=%2F"},
        {"ws://h/x?a=1;b&c=a+b#frag", "ws://h/x?c=a+b&token=" + kTokenQuery + "#frag"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialURL(c.configured, kToken), c.dialed) << c.configured;
    }
}

TEST(ClientURL, ATokenInClearBeyondThisMachineIsWarnedAbout) {
    struct Case {
        const char* url;
        bool inClear;
    } cases[] = {
        {"ws://127.0.0.1:8080/agent/ws", false},
        {"ws://localhost/agent/ws", false},
        {"ws://[::1]:80/", false},
        {"wss://backend.example/agent/ws", false},
        {"ws://backend.example/agent/ws", true},
        {"ws://10.0.0.5:8080/agent/ws", true},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sendsTokenInClear(c.url), c.inClear) << c.url;
    }
}

TEST(ClientSession, TheLoggedURLLeavesOutUserInformation) {
    Logs logs;
    ClientOptions options = quickOptions();
    options.backoff.min = 10s;
    auto client = NewClient("ws://agent:hunter2@127.0.0.1:9/agent/ws?a=1", "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(logs.waitFor("ws: connect error", 1));
    EXPECT_THAT(logs.containing("ws: connecting to").front().text,
                ::testing::EndsWith(" ws: connecting to ws://127.0.0.1:9/agent/ws?a=1\n"));
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, Not(HasSubstr("hunter2"))) << line.text;
    }
}

TEST(ClientSession, TheLoggedURLLeavesOutAConfiguredTokenParameter) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client =
        NewClient(backend->url("127.0.0.1", "/agent/ws?token=oldsecret&a=1"), "newsecret", nullptr, quickOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    EXPECT_EQ(backend->events("connect").front().value("path", ""), "/agent/ws?a=1&token=newsecret");
    ASSERT_TRUE(logs.waitFor("ws: connecting to", 1));
    EXPECT_THAT(logs.containing("ws: connecting to").front().text,
                ::testing::EndsWith(" ws: connecting to " + backend->url("127.0.0.1", "/agent/ws?a=1") + "\n"));
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, Not(HasSubstr("secret"))) << line.text;
    }
}
TEST(ClientURL, TheShownURLLeavesOutTokensAndUserInformation) {
    struct Case {
        std::string configured;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1:8080/agent/ws", "ws://127.0.0.1:8080/agent/ws"},
        {"ws://h/agent/ws?a=1&b=2", "ws://h/agent/ws?a=1&b=2"},
        {"ws://h/x?token=s&a=1", "ws://h/x?a=1"},
        {"ws://h/x?a=1&token=s&token=t#frag", "ws://h/x?a=1#frag"},
        {"ws://h/x?token", "ws://h/x"},
        {"ws://h/x?tok%65n=s&b", "ws://h/x?b"},
        {"wss://agent:hunter2@h:9/x?token=s", "wss://h:9/x"},
        {"ws://user@h/x?tokens=kept", "ws://h/x?tokens=kept"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayURL(c.configured), c.shown) << c.configured;
    }
}

} // namespace
} // namespace kestrune::session
