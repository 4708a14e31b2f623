#pragma once

// Settings handed to install on standard input, one NAME=value per line:
// how the installer passes them without a command line. An empty value
// counts as not given, as an empty option does.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::service {

// Fails on a line without "=", a name not in `known` or one given twice,
// naming the line's setting (never its value). A trailing "\r" is dropped.
base::Result<std::map<std::string, std::string>> parseSettingLines(std::string_view text,
                                                                   const std::set<std::string>& known);

// All of standard input, up to `limit` bytes (more is an error).
base::Result<std::string> readStandardInput(std::size_t limit = 64 * 1024);

} // namespace kestrune::service
