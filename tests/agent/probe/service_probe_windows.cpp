// The agent's program under the service control manager, for tests: the
// same service host and program as the agent executable, with its settings
// taken from the command line, because Wine's service manager does not hand
// a service the environment stored with it.
//
//   kestrune_service_probe NAME BACKEND_URL TOKEN IP_ECHO_URLS

#include <cstdlib>

#include "agent/program.h"
#include "service/service.h"
#include "base/utf.h"

int main(int argc, char** argv) {
    using namespace kestrune;
    if (argc != 5) {
        return 2;
    }
    // Read by the hello's external address lookup; never a public service.
    ::_wputenv_s(L"AGENT_IP_ECHO_URLS", base::toWide(argv[4]).c_str());
    agent::program program(agent::Settings{argv[2], argv[3]});
    const service::ServiceRegistration registration{argv[1], argv[1], "test probe", {}};
    if (!service::runService(registration, [&] { program.Start(); }, [&] { program.Stop(); })) {
        service::exitProcess(1);
    }
    service::exitProcess(0);
}
