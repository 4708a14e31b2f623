#include "platform/process.h"

namespace kestrune::platform {

base::Result<std::string> runSystemTool(std::string_view name, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
    auto path = systemToolPath(name);
    // A name that resolves to no path ends here, before a process is started.
    if (!path) {
        return base::Error{path.error()};
    }
    return runProcess(*path, args, options);
}

} // namespace kestrune::platform
