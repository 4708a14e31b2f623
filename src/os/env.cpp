#include "os/env.h"

#include <cstdlib>

#include "base/utf.h"

namespace kestrune::os {

std::string envString(const std::string& key, const std::string& def) {
#ifdef _WIN32
    // The wide environment keeps values that the ANSI code page cannot hold.
    const wchar_t* value = _wgetenv(base::toWide(key).c_str());
    if (value == nullptr || *value == L'\0') {
        return def;
    }
    return base::fromWide(value);
#else
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || *value == '\0') {
        return def;
    }
    return value;
#endif
}

} // namespace kestrune::os
