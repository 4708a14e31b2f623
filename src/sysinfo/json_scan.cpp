#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {

// Not written yet: nothing is found.
std::vector<std::string> splitJSONArray(std::string_view) { return {}; }
std::string getJSONStringField(std::string_view, std::string_view) { return {}; }
std::int64_t getJSONInt64Field(std::string_view, std::string_view) { return 0; }

} // namespace kestrune::sysinfo
