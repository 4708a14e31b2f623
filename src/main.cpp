#include <chrono>
#include <cstdio>
#include <string>

#include "agent/program.h"
#include "platform/env.h"
#include "base/log.h"
#include "platform/memory.h"
#include "platform/service.h"

namespace {

using namespace kestrune;

[[noreturn]] void fatal(const std::string& message) {
    base::logLine(message);
    platform::exitProcess(1);
}

[[noreturn]] void succeed(const char* line) {
    std::fputs(line, stdout);
    std::fputs("\n", stdout);
    platform::exitProcess(0);
}

platform::ServiceRegistration registration() {
    return platform::ServiceRegistration{
        agent::kServiceName, "Kestrune Agent",
        "Kestrune agent - checks HTTP, TCP, ICMP, SNMP targets and reports to the kestrune server.", {}};
}

} // namespace

int main(int argc, char** argv) {
    platform::useOneAllocatorPool();
    const agent::Settings settings{platform::envString("BACKEND_WS_URL", agent::kDefaultBackendURL),
                                   platform::envString("AGENT_TOKEN", "")};
    platform::ServiceRegistration service = registration();
    agent::program program(settings);
    // A stop waits for the agent to say goodbye to the backend (a close
    // frame) and to end its checks, but never longer than this.
    const auto start = [&] { program.Start(); };
    const auto stop = [&] {
        program.Stop();
        (void)program.awaitStopped(std::chrono::milliseconds(1500));
    };

    if (argc > 1) {
        const std::string word = argv[1];
        if (word == "install") {
            if (settings.token.empty()) {
                fatal("AGENT_TOKEN env var is required for install. Set it before running install.");
            }
            service.environment["AGENT_TOKEN"] = settings.token;
            service.environment["BACKEND_WS_URL"] = settings.wsURL;
            if (std::string community = platform::envString("AGENT_SNMP_COMMUNITY", ""); !community.empty()) {
                service.environment["AGENT_SNMP_COMMUNITY"] = community;
            }
            if (base::Status status = platform::installService(service); !status) {
                fatal("install: " + status.error());
            }
            succeed("Service installed successfully.");
        }
        if (word == "uninstall") {
            if (base::Status status = platform::uninstallService(service); !status) {
                fatal("uninstall: " + status.error());
            }
            succeed("Service uninstalled successfully.");
        }
        if (word == "run") {
            if (base::Status status = platform::runInForeground(start, stop); !status) {
                fatal("run: " + status.error());
            }
            platform::exitProcess(0);
        }
        fatal("unknown command: " + word + " (use: install, uninstall, run)");
    }

    if (base::Status status = platform::runService(service, start, stop); !status) {
        fatal("service run: " + status.error());
    }
    platform::exitProcess(0);
}
