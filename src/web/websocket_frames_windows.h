#pragma once

// What the WinHTTP WebSocket connection's frames share: the one lock every
// frame of ours leaves under, the socket's send limit, and the words for
// durations and close frames.

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace kestrune::web {

// Messages longer than this leave as a fragment sequence.
constexpr std::size_t kWebSocketFrameBytes = 4096;

// Why reads and writes fail once the connection is gone, where no limit of
// ours ended it.
inline constexpr const char* kClosedConnection = "use of closed network connection";

// A close frame of ours, when the peer cannot take it, gives up after this
// long; the connection ends either way.
constexpr std::chrono::milliseconds kCloseFrameSendLimit{5000};

// Seconds as a reader wants them: "30 s", "0.5 s".
std::string secondsText(std::chrono::milliseconds duration);

// "websocket: close 1000 (normal): reason" and the like.
std::string describeClose(USHORT code, const std::string& reason);

// The handles of one connection and the lock its frames leave under.
// WinHTTP's synchronous sends (Wine's at least) share one frame buffer per
// socket without a lock, so every frame of ours (data, close) leaves under
// `mu`, one at a time; the handles are closed under it too, so that no frame
// starts on a handle being closed.
struct FrameSender {
    std::mutex mu;
    // Under `mu`, owned: null once closed.
    HINTERNET socket = nullptr;
    HINTERNET request = nullptr; // kept: its time-outs are the socket's
    HINTERNET connection = nullptr;
    HINTERNET session = nullptr;
    DWORD limitMs = 0; // the send time-out last set

    FrameSender() = default;
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender() { closeAll(); }

    // Under `mu`: no single send of the socket waits longer than `limit`,
    // so a send on a full socket returns by its deadline where closing the
    // handles would not wake it (Wine).
    void limit(std::chrono::milliseconds limit);

    // Under `mu`: the WebSocket handle first, its parents after it.
    void closeAll();
};

} // namespace kestrune::web
