#pragma once

// The WebSocket handshake over WinHTTP: the session, connection and request
// handles and the upgrade, on a task of its own, within the handshake
// timeout or until the dial's stop.

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "base/result.h"
#include "web/websocket.h"

namespace kestrune::web {

// The handles of an upgraded connection, each owned by the caller from here.
struct DialedWinHttp {
    HINTERNET socket = nullptr;
    HINTERNET request = nullptr; // kept: its time-outs are the socket's
    HINTERNET connection = nullptr;
    HINTERNET session = nullptr;
};

base::Result<DialedWinHttp> dialWinHttpWebSocket(const std::string& url, const WebSocketDialOptions& options);

} // namespace kestrune::web
