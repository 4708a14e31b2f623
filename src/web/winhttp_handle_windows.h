#pragma once

// The one owner of WinHTTP handles (sessions, connections, requests,
// WebSockets): closed exactly once, on every way out. A handle whose
// callbacks hold a context must stay open until that context may go; its
// owner decides when by resetting or releasing it.

#include <windows.h>
#include <winhttp.h>

#include <memory>

namespace kestrune::web {

// Closes `handle` unless it is null. For the few places that must hold a
// raw handle (an atomic slot, a handle handed to another task).
inline void closeWinHttpHandle(HINTERNET handle) {
    if (handle != nullptr) {
        WinHttpCloseHandle(handle);
    }
}

struct WinHttpHandleCloser {
    using pointer = HINTERNET;
    void operator()(HINTERNET handle) const { closeWinHttpHandle(handle); }
};

using WinHttpHandle = std::unique_ptr<void, WinHttpHandleCloser>;

} // namespace kestrune::web
