#pragma once

// Owners of the plain Windows handle kinds, one per kind: a kernel object
// (HANDLE) and a service-manager handle (SC_HANDLE). Registry keys have
// RegKey (registry_windows.h), WinHTTP handles WinHttpHandle
// (winhttp_handle_windows.h). Windows only.

#include <memory>
#include <type_traits>

#include <windows.h>

namespace kestrune::os {

// Closes a kernel object; both null and INVALID_HANDLE_VALUE mean none, since
// the system's functions use either for a failure.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct ScHandleCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

} // namespace kestrune::os
