#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/backend_probe.h"
#include "agent/program.h"
#include "base/log.h"
#include "os/env.h"
#include "service/instance_lock.h"
#include "os/allocator.h"
#include "service/journal.h"
#include "service/service.h"
#include "service/settings_check.h"
#include "service/settings_input.h"
#include "service/status_channel.h"
#include "service/status_report.h"
#include "session/status.h"
#include "version.h"
#include "web/proxy.h"

namespace {

using namespace kestrune;

constexpr const char* kUsage = "usage: kestrune-agent [command]\n"
                               "\n"
                               "  (none)     run as the service (from a console: in the foreground)\n"
                               "  run        run in the foreground until Ctrl+C\n"
                               "  install    register the service, or update a registered one in place\n"
                               "  uninstall  stop the service and remove it with its settings\n"
                               "  status     the service, and what the running agent sees: the session,\n"
                               "             its last error, assignments, results sent and dropped, the\n"
                               "             last sweep and inventory (--json: as one JSON object; exit\n"
                               "             status 0 connected, 1 running but not connected, 3 not\n"
                               "             running; administrators only)\n"
                               "  version    the agent's version and build\n"
                               "  help       this text (also --help, -h, /?)\n"
                               "\n"
                               "install takes its settings from these options or, when an option is not\n"
                               "given, from the environment variable named beside it; over a registered\n"
                               "service, a setting given neither way keeps its stored value:\n"
                               "  --token=TOKEN           AGENT_TOKEN (required for a first install)\n"
                               "  --url=URL               BACKEND_WS_URL\n"
                               "  --snmp-community=NAME   AGENT_SNMP_COMMUNITY\n"
                               "  --http-proxy=URL        HTTP_PROXY\n"
                               "  --https-proxy=URL       HTTPS_PROXY\n"
                               "  --no-proxy=LIST         NO_PROXY\n"
                               "  --ip-echo-urls=LIST     AGENT_IP_ECHO_URLS\n"
                               "  --ssl-cert-file=FILE    SSL_CERT_FILE (trusted CAs, Linux; option only)\n"
                               "  --ssl-cert-dir=DIR      SSL_CERT_DIR (trusted CAs, Linux; option only)\n"
                               "  --settings-from-stdin   also read NAME=value lines (the variables above)\n"
                               "                          from standard input, as the installer passes\n"
                               "                          them, off the command line\n"
                               "  --test                  first dial the backend once with these settings\n"
                               "                          and install only when it accepts the hello\n"
                               "A backend URL that is not ws:// or wss:// with a host and a port, a token\n"
                               "with blanks or control characters, or a proxy URL that does not parse is\n"
                               "refused, and the stored settings stay as they were.\n";

using service::kInstallSettings;

// The trust settings are stored only when given as options: the installing
// shell's own (Wine sets them for every process it starts) are not meant
// for the service.
bool fromInstallersEnvironment(std::string_view variable) {
    return variable != "SSL_CERT_FILE" && variable != "SSL_CERT_DIR";
}

[[noreturn]] void fatal(const std::string& message) {
    base::logError(message);
    service::exitProcess(1);
}

[[noreturn]] void succeed(const std::string& text, int code = 0) {
    std::fputs(text.c_str(), stdout);
    service::exitProcess(code);
}

// Every setting, read from the environment once, at the first call (the
// first line of main): nothing below main reads the environment again.
const agent::Settings& settings() {
    static const agent::Settings read = agent::readSettings([](const std::string& name) { return os::envValue(name); });
    return read;
}

// The name one agent per host holds (see Settings::instanceName).
std::string instanceName() { return settings().instanceName; }

service::ServiceRegistration registration() {
    service::ServiceRegistration registration;
    registration.name = agent::kServiceName;
    registration.displayName = "Kestrune Agent";
    registration.description =
        "Kestrune agent - checks HTTP, TCP, ICMP, SNMP targets and reports to the kestrune server.";
    registration.installRoot = settings().installRoot;
    return registration;
}

// What install stores: each setting from its option, else from its
// environment variable, else (over a registered service) as stored. An empty
// value counts as not given, so an installer can pass every option and leave
// some blank.
[[noreturn]] void install(service::ServiceRegistration service, int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    auto options = service::parseInstallOptions(args);
    if (!options) {
        fatal("install: " + options.error());
    }
    std::map<std::string, std::string>& given = options->given;
    const bool testFirst = options->testFirst;
    if (options->settingsFromStdin) {
        std::set<std::string> known;
        for (const auto& setting : kInstallSettings) {
            known.insert(setting.variable);
        }
        auto input = service::readStandardInput();
        auto lines = input ? service::parseSettingLines(*input, known)
                           : base::Result<std::map<std::string, std::string>>(base::Error{input.error()});
        if (!lines) {
            fatal("install: " + lines.error());
        }
        for (auto& [variable, value] : *lines) {
            if (!given.emplace(variable, std::move(value)).second) {
                fatal("install: " + variable + " given both as an option and on standard input");
            }
        }
    }
    for (const auto& [option, variable] : kInstallSettings) {
        if (given.count(variable) == 0 && fromInstallersEnvironment(variable)) {
            if (std::string value = os::envString(variable, ""); !value.empty()) {
                given[variable] = std::move(value);
            }
        }
    }
    if (base::Status checked = service::checkServiceSettings(given); !checked) {
        fatal("install: " + checked.error() + "; the stored settings are unchanged");
    }
    auto stored = service::installedEnvironment(service);
    if (!stored) {
        fatal("install: " + stored.error());
    }
    service.environment = stored->value_or(std::map<std::string, std::string>{});
    for (auto& [variable, value] : given) {
        service.environment[variable] = std::move(value);
    }
    if (service.environment["AGENT_TOKEN"].empty()) {
        fatal("AGENT_TOKEN env var is required for install. Set it before running install.");
    }
    if (service.environment["BACKEND_WS_URL"].empty()) {
        service.environment["BACKEND_WS_URL"] = agent::kDefaultBackendURL;
    }
    if (testFirst) {
        const auto probe =
            agent::probeBackend(service.environment["BACKEND_WS_URL"], service.environment["AGENT_TOKEN"]);
        if (!probe.accepted) {
            fatal("install: backend test: " + probe.text + "; the stored settings are unchanged");
        }
        std::fputs(("backend test: " + probe.text + "\n").c_str(), stdout);
    }
    auto outcome = service::installService(service);
    if (!outcome) {
        fatal("install: " + outcome.error());
    }
    succeed(*outcome == service::InstallOutcome::installed ? "Service installed successfully.\n"
                                                           : "Service updated successfully.\n");
}

[[noreturn]] void status(const service::ServiceRegistration& service, int argc, char** argv) {
    const bool json = argc > 2 && std::string_view(argv[2]) == "--json";
    auto state = service::queryService(service);
    if (!state) {
        fatal("status: " + state.error());
    }
    const service::StatusFacts facts{service.name, *state, service::runningAgent(instanceName()),
                                     service::readAgentStatus(instanceName())};
    const service::StatusOutput output = json ? service::statusJson(facts) : service::statusText(facts);
    succeed(output.text, output.exitCode);
}

} // namespace

int main(int argc, char** argv) {
    os::useOneAllocatorPool();
    const agent::Settings& settings = ::settings();
    base::enableDebugLog(settings.debugLog);
    base::prefixJournalPriority(service::standardErrorIsJournal(os::envString("JOURNAL_STREAM", "")));
    web::useProxyVariables(settings.proxies);
    service::ServiceRegistration service = registration();
    agent::program program(settings);
    std::optional<service::InstanceLock> instance;
    std::optional<service::StatusChannel> statusChannel;
    // A stop waits for the agent to say goodbye to the backend (a close
    // frame) and to end its checks, but never longer than this.
    const auto start = [&] {
        // Without a token the agent ends at once with its own message; it
        // never connects, so it needs no lock.
        if (!settings.token.empty()) {
            auto lock = service::InstanceLock::acquire(instanceName());
            if (!lock) {
                fatal(lock.error());
            }
            instance.emplace(std::move(*lock));
            auto channel = service::StatusChannel::open(
                instanceName(), [&record = session::agentStatus()] { return record.json(kAgentVersion); });
            if (channel) {
                statusChannel.emplace(std::move(*channel));
            } else {
                base::logError(channel.error() + " (status will not see this agent)");
            }
        }
        program.Start();
    };
    const auto stop = [&] {
        program.Stop();
        (void)program.awaitStopped(std::chrono::milliseconds(1500));
    };

    if (argc > 1) {
        const std::string word = argv[1];
        if (word == "install") {
            install(service, argc, argv);
        }
        if (word == "uninstall") {
            if (base::Status status = service::uninstallService(service); !status) {
                fatal("uninstall: " + status.error());
            }
            succeed("Service uninstalled successfully.\n");
        }
        if (word == "run") {
            if (base::Status status = service::runInForeground(start, stop); !status) {
                fatal("run: " + status.error());
            }
            service::exitProcess(0);
        }
        if (word == "help" || word == "--help" || word == "-h" || word == "/?") {
            succeed(kUsage);
        }
        if (word == "version" || word == "--version") {
            succeed(std::string("kestrune-agent ") + kAgentVersion + " (build " + kAgentBuild + ")\n");
        }
        if (word == "status") {
            status(service, argc, argv);
        }
        fatal("unknown command: " + word + " (use: install, uninstall, run)");
    }

    if (base::Status status = service::runService(service, start, stop); !status) {
        fatal("service run: " + status.error());
    }
    service::exitProcess(0);
}
