#pragma once

// The file of settings the service unit reads (EnvironmentFile=): one
// KEY="value" line per setting, which the installer writes and reads back.

#include <map>
#include <string>

#include "base/result.h"

namespace kestrune::service {

// systemd's EnvironmentFile syntax: double quotes, with backslash and quote
// escaped. A line break would start another assignment, so it is refused.
base::Result<std::string> quoteEnvValue(const std::string& value);

// The inverse of quoteEnvValue, for the lines writeEnvironment wrote.
std::map<std::string, std::string> parseEnvironment(const std::string& content);

} // namespace kestrune::service
