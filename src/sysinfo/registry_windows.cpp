#include "sysinfo/registry_windows.h"

#include "base/utf.h"

namespace kestrune::sysinfo {

os::RegRead<std::vector<std::uint8_t>> getRegistryBinaryValue(HKEY root, std::string_view path,
                                                              std::string_view valueName) {
    os::RegRead<std::vector<std::uint8_t>> out;
    auto key = os::RegKey::open(root, base::toWide(path));
    if (!key.ok()) {
        out.error = key.error;
        return out;
    }
    return key.value.queryBytes(base::toWide(valueName), kRegistryValueLimit);
}

os::RegRead<std::string> getRegistryStringValue(HKEY root, std::string_view path, std::string_view valueName) {
    os::RegRead<std::string> out;
    auto bytes = getRegistryBinaryValue(root, path, valueName);
    if (!bytes.ok()) {
        out.error = bytes.error;
        return out;
    }
    out.value = os::registryBytesToText(bytes.value);
    return out;
}

} // namespace kestrune::sysinfo
