#include "os/env.h"

#include <cstdlib>

#include "base/utf.h"

namespace kestrune::os {

std::optional<std::string> envValue(const std::string& key) {
#ifdef _WIN32
    // The wide environment keeps values that the ANSI code page cannot hold.
    const wchar_t* value = _wgetenv(base::toWide(key).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return base::fromWide(value);
#else
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

std::string envString(const std::string& key, const std::string& def) {
    std::optional<std::string> value = envValue(key);
    return value && !value->empty() ? std::move(*value) : def;
}

} // namespace kestrune::os
