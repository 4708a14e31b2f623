#pragma once

#include <string>

namespace kestrune::host {

// /proc/mounts writes blanks, tabs, newlines and backslashes in paths as
// three-digit octal escapes; this reads one field back as the path.
std::string unescapeMountField(const std::string& field);

} // namespace kestrune::host
