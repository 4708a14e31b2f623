/*
 * Reads the machine-wide WinHTTP proxy settings and returns them as UTF-8 lists, or nothing when
 * no named proxy is set.
 */
#include "web/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "base/utf.h"

namespace kestrune::web {
namespace {

// WinHTTP hands the lists out in memory the caller frees with GlobalFree.
struct GlobalFreer {
    void operator()(wchar_t* text) const {
        if (text != nullptr) {
            GlobalFree(text);
        }
    }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

} // namespace

std::optional<MachineProxy> machineProxy() {
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetDefaultProxyConfiguration(&info)) {
        return std::nullopt;
    }
    // Both pointers get an owner before the first check, so each later return frees them. The
    // zeroed info leaves an unset one null.
    const GlobalText servers(info.lpszProxy);
    const GlobalText bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || servers == nullptr || *servers == L'\0') {
        return std::nullopt;
    }
    return MachineProxy{base::fromWide(servers.get()),
                        bypass != nullptr ? base::fromWide(bypass.get()) : std::string()};
}

} // namespace kestrune::web
