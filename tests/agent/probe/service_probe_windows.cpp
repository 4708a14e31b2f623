// The agent's program under the service control manager, for tests: the
// same service host and program as the agent executable, with its settings
// taken from the command line, because Wine's service manager does not hand
// a service the environment stored with it.
//
//   kestrune_service_probe NAME BACKEND_URL TOKEN IP_ECHO_URLS

#include <cstdlib>
#include <string>

#include "agent/program.h"
#include "service/service.h"
#include "session/host_identity.h"

int main(int argc, char** argv) {
    using namespace kestrune;
    if (argc != 5) {
        return 2;
    }
    agent::Settings settings;
    settings.wsURL = argv[2];
    settings.token = argv[3];
    // For the hello's external address lookup; never a public service.
    settings.ipEchoEndpoints = session::ipEchoEndpoints(std::string(argv[4]));
    agent::program program(settings);
    service::ServiceRegistration registration;
    registration.name = argv[1];
    registration.displayName = argv[1];
    registration.description = "test probe";
    if (!service::runService(
            registration, [&] { program.Start(); }, [&] { program.Stop(); })) {
        service::exitProcess(1);
    }
    service::exitProcess(0);
}
