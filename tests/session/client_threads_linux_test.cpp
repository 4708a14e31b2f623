// What an idle session costs the host in threads: a connected client with
// nothing to send runs on the engine's threads and holds none of its own.

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "session_harness.h"
#include "testing/eventually.h"
#include "testing/paths.h"

namespace kestrune::session {
namespace {

using namespace harness;
using testing::WsBackend;

// The names of this process's threads, as /proc lists them.
std::vector<std::string> threadsOfThisProcess() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                std::string name = testing::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
                names.push_back(name.substr(0, name.find('\n')));
            }
        }
        ::closedir(dir);
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

TEST(ClientThreads, AnIdleConnectedClientStartsNoThreadOfItsOwn) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    engine::Engine engine({.threads = 1});
    ClientOptions options = quickOptions();
    options.engine = &engine;
    // Heartbeats and pings come and go meanwhile, on the engine too.
    options.timings.heartbeatInterval = 20ms;
    auto client = NewClient(backend->url(), "t", nullptr, options);
    const auto before = threadsOfThisProcess();
    Running running(*client);                         // the session loop's thread: the one the caller gives
    ASSERT_TRUE(backend->waitForCount("message", 3)); // the hello and heartbeats
    client->Send(result(1));
    ASSERT_TRUE(backend->waitFor("message", [](const auto& list) {
        return std::any_of(list.begin(), list.end(),
                           [](const auto& event) { return typeOf(event.value("data", "")) == "results"; });
    }));
    // The hello's gathering thread has ended by now or is about to.
    EXPECT_TRUE(testing::eventually([&] { return threadsOfThisProcess().size() <= before.size() + 1; }))
        << "before: " << joined(before) << "; now: " << joined(threadsOfThisProcess());
}

} // namespace
} // namespace kestrune::session
