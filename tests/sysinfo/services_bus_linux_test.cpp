// The service manager over D-Bus: the reader against a private dbus-daemon
// with a stand-in for systemd's manager object (tests/peers/
// systemd_standin.py), and the merge of its answer into the unit files'
// listing.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "sysinfo/fixture_tree_linux.h"
#include "sysinfo/services_linux.h"
#include "sysinfo/systemd_bus_linux.h"
#include "testing/peer.h"

namespace kestrune::sysinfo {
namespace {

using testing_linux::copyFixtureTree;
using testing_linux::writeText;

// Generous, so that a slow machine does not fail the queries that should succeed. The case that
// has to run out of time passes a shorter limit of its own.
constexpr std::chrono::milliseconds kCallLimit{5000};

// Starts the Python peer with the given units written to a JSON file in a temporary directory of
// its own. The mode picks the behaviour: "serve" answers, while the failure tests use "no-name"
// and "name-only". Callers check the pointer before use and hold on to it while they query its
// address.
std::unique_ptr<kestrune::testing::Peer> standIn(const nlohmann::json& data, const char* mode = "serve") {
    const std::filesystem::path dir = kestrune::testing::makeTempDir();
    writeText(dir / "units.json", data.dump());
    return kestrune::testing::Peer::startPython("systemd_standin.py",
                                                {"--units", (dir / "units.json").string(), "--mode", mode});
}

// The reader passes on what the manager says without filtering: the target and the not-found unit
// are both in the result, and states keep systemd's own words. Dropping and translating them is
// left to withServiceManagerState.
TEST(ServiceManagerBus, UnitsAndUnitFileStates) {
    const nlohmann::json data = {
        {"units",
         {{"ssh.service", "OpenBSD Secure Shell server", "loaded", "active", "running"},
          {"getty@tty1.service", "Getty on tty1", "loaded", "active", "running"},
          {"multi-user.target", "Multi-User System", "loaded", "active", "active"},
          {"gone.service", "gone.service", "not-found", "inactive", "dead"}}},
        // Explicit arrays: pairs of strings would read as an object.
        {"unitFiles", nlohmann::json::array({nlohmann::json::array({"/lib/systemd/system/ssh.service", "enabled"}),
                                             nlohmann::json::array({"/lib/systemd/system/getty@.service", "enabled"}),
                                             nlohmann::json::array({"/etc/systemd/system/sshd.service", "alias"})})},
    };
    auto peer = standIn(data);
    ASSERT_TRUE(peer);
    auto state = queryServiceManager(peer->info().at("address").get<std::string>(), kCallLimit);
    ASSERT_TRUE(state) << state.error();
    // Fatal, because the lines below index up to units[3].
    ASSERT_EQ(state->units.size(), 4u);
    EXPECT_EQ(state->units[0].name, "ssh.service");
    EXPECT_EQ(state->units[0].description, "OpenBSD Secure Shell server");
    EXPECT_EQ(state->units[0].loadState, "loaded");
    EXPECT_EQ(state->units[0].activeState, "active");
    EXPECT_EQ(state->units[0].subState, "running");
    EXPECT_EQ(state->units[3].loadState, "not-found");
    // A path such as /lib/systemd/system/ssh.service is cut to ssh.service, which lets these
    // states be matched with the units by name. The map sorts its keys, so the order of the reply
    // does not matter.
    EXPECT_EQ(state->unitFileStates,
              (std::map<std::string, std::string>{
                  {"getty@.service", "enabled"}, {"ssh.service", "enabled"}, {"sshd.service", "alias"}}))
        << "keyed by the unit's name, not its path";
}

// Covers three stages of failure. The error text tells them apart: a bus that accepts the
// connection fails at the ListUnits call, a missing socket fails at connecting.
TEST(ServiceManagerBus, Failures) {
    const nlohmann::json data = {{"units", nlohmann::json::array()}, {"unitFiles", nlohmann::json::array()}};
    {
        auto peer = standIn(data, "no-name");
        ASSERT_TRUE(peer);
        auto state = queryServiceManager(peer->info().at("address").get<std::string>(), kCallLimit);
        ASSERT_FALSE(state) << "nothing owns the manager's name";
        EXPECT_NE(state.error().find("ListUnits"), std::string::npos) << state.error();
    }
    {
        auto peer = standIn(data, "name-only");
        ASSERT_TRUE(peer);
        // The query has to wait out the whole limit here, so 300 ms replaces the usual 5 seconds
        // to keep the test quick.
        auto state = queryServiceManager(peer->info().at("address").get<std::string>(), std::chrono::milliseconds(300));
        ASSERT_FALSE(state) << "a manager that never answers";
        EXPECT_NE(state.error().find("ListUnits"), std::string::npos) << state.error();
    }
    const std::filesystem::path dir = kestrune::testing::makeTempDir();
    // The directory is new and empty, so the socket cannot exist and no peer is needed.
    auto state = queryServiceManager("unix:path=" + (dir / "no-bus-here").string(), kCallLimit);
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().find("connect to"), std::string::npos) << state.error();
}

TEST(ServiceManagerState, StatusAndStartupWords) {
    struct Status {
        const char* active;
        const char* sub;
        const char* status;
    };
    const Status statuses[] = {
        {"active", "running", "running"},
        {"active", "exited", "stopped"},
        {"reloading", "reload", "running"},
        {"inactive", "dead", "stopped"},
        {"failed", "failed", "stopped"},
        {"activating", "start-pre", "start_pending"},
        {"deactivating", "stop-sigterm", "stop_pending"},
        {"maintenance", "", "unknown"},
        {"", "", "unknown"},
    };
    for (const auto& s : statuses) {
        EXPECT_EQ(serviceStatusOf(s.active, s.sub), s.status) << s.active << "/" << s.sub;
    }
    const std::map<std::string, std::string> startup = {
        {"enabled", "automatic"}, {"enabled-runtime", "automatic"},
        {"masked", "disabled"},   {"masked-runtime", "disabled"},
        {"static", "manual"},     {"disabled", "manual"},
        {"indirect", "manual"},   {"generated", "manual"},
        {"transient", "manual"},  {"bad", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [state, type] : startup) {
        EXPECT_EQ(startupTypeOf(state), type) << state;
    }
}

TEST(ServiceManagerState, OverTheUnitFilesListing) {
    auto fromFiles = servicesFromUnitFiles(copyFixtureTree("linux_units"));
    ASSERT_TRUE(fromFiles) << fromFiles.error();
    ServiceManagerState manager;
    manager.units = {
        {"ssh.service", "OpenBSD Secure Shell server", "loaded", "active", "running"},
        {"oneshot.service", "Two commands run once", "loaded", "active", "exited"},
        {"bluetooth.service", "bluetooth.service", "masked", "inactive", "dead"},
        {"rc-local.service", "/etc/rc.local Compatibility", "loaded", "failed", "failed"},
        {"gone.service", "gone.service", "not-found", "inactive", "dead"},
        {"multi-user.target", "Multi-User System", "loaded", "active", "active"},
    };
    manager.unitFileStates = {{"ssh.service", "enabled"},
                              {"cron.service", "disabled"},
                              {"rc-local.service", "generated"},
                              {"bluetooth.service", "masked"}};
    const auto merged = withServiceManagerState(std::move(fromFiles.value()), manager);

    std::map<std::string, protocol::SystemReportSvc> byName;
    std::vector<std::string> names;
    for (const auto& service : merged) {
        byName[service.Name] = service;
        names.push_back(service.Name);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(byName.count("gone.service"), 0u) << "referenced but not installed";
    EXPECT_EQ(byName.count("multi-user.target"), 0u);

    struct Expected {
        const char* name;
        const char* status;
        const char* startupType;
        const char* displayName;
        const char* binaryPath;
    };
    const Expected expected[] = {
        {"ssh.service", "running", "automatic", "OpenBSD Secure Shell server", "/usr/sbin/sshd -D $SSHD_OPTS"},
        {"oneshot.service", "stopped", "manual", "Two commands run once", "/usr/bin/thing --flag"},
        {"bluetooth.service", "stopped", "disabled", "bluetooth.service", "/usr/libexec/bluetooth/bluetoothd"},
        // Not loaded: stopped; the manager's file state overrides the links.
        {"cron.service", "stopped", "manual", "Regular background program processing daemon",
         "/usr/sbin/cron -f -L 15"},
        // Loaded by the manager only (made by a generator): added.
        {"rc-local.service", "stopped", "manual", "/etc/rc.local Compatibility", ""},
        {"getty@tty1.service", "stopped", "automatic", "Getty on tty1",
         "/sbin/agetty -o '-p -- \\\\u' --noclear - $TERM"},
    };
    for (const auto& e : expected) {
        auto it = byName.find(e.name);
        ASSERT_NE(it, byName.end()) << e.name;
        EXPECT_EQ(it->second.Status, e.status) << e.name;
        EXPECT_EQ(it->second.StartupType, e.startupType) << e.name;
        EXPECT_EQ(it->second.DisplayName, e.displayName) << e.name;
        EXPECT_EQ(it->second.BinaryPath, e.binaryPath) << e.name;
    }
}

// Collects the log lines written while it exists. The callback holds this object's address, so an
// instance has to stay where it was created.
class LogLines {
public:
    LogLines() : capture_([this](std::string_view line) { lines_.emplace_back(line); }) {}
    const std::vector<std::string>& lines() const { return lines_; }

private:
    // Declared before capture_, so the vector exists before the first line can arrive and is
    // destroyed after the capture has ended.
    std::vector<std::string> lines_;
    base::LogCapture capture_;
};

// Calls servicesUnder three times on the same tree: with a manager that answers, with an
// unreachable bus and with no bus address. All three calls succeed; they differ in the statuses
// and in what is logged.
TEST(ServicesUnder, TheManagerWhenThereIsOne) {
    const auto root = copyFixtureTree("linux_units");
    const nlohmann::json data = {
        {"units", {{"ssh.service", "OpenBSD Secure Shell server", "loaded", "active", "running"}}},
        {"unitFiles", nlohmann::json::array({nlohmann::json::array({"/lib/systemd/system/ssh.service", "enabled"})})},
    };
    auto peer = standIn(data);
    ASSERT_TRUE(peer);
    // Installed after the peer has started and kept through all three calls, so the line counts
    // add up: 0, then 1, then still 1.
    LogLines log;
    auto services = servicesUnder(root, peer->info().at("address").get<std::string>());
    ASSERT_TRUE(services) << services.error();
    std::map<std::string, std::string> status;
    for (const auto& service : services.value()) {
        status[service.Name] = service.Status;
    }
    // The index operator yields an empty string for a missing service, so an absent entry fails
    // the comparison.
    EXPECT_EQ(status["ssh.service"], "running");
    // The manager answered without naming cron.service, which means it is not loaded, so it counts
    // as stopped and not as unknown.
    EXPECT_EQ(status["cron.service"], "stopped");
    EXPECT_TRUE(log.lines().empty());

    // A bus that cannot be reached: one line, and the unit files' view.
    const std::filesystem::path dir = kestrune::testing::makeTempDir();
    services = servicesUnder(root, "unix:path=" + (dir / "no-bus-here").string());
    // Losing the manager does not fail the listing, which still comes from the unit files.
    ASSERT_TRUE(services) << services.error();
    for (const auto& service : services.value()) {
        // Unit files say nothing about what is running, so without the manager no service may be
        // reported as stopped.
        EXPECT_EQ(service.Status, "unknown") << service.Name;
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("sysinfo: services: service manager: connect to"), std::string::npos)
        << log.lines()[0];

    // No bus at all (a container): no line.
    services = servicesUnder(root, "");
    ASSERT_TRUE(services);
    EXPECT_EQ(log.lines().size(), 1u);
}

} // namespace
} // namespace kestrune::sysinfo
