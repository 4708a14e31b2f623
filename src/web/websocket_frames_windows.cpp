#include "web/websocket_frames_windows.h"

#include <algorithm>
#include <utility>

#include "web/winhttp_handle_windows.h"

namespace kestrune::web {

std::string secondsText(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    const long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string describeClose(USHORT code, const std::string& reason) {
    std::string text = "websocket: close " + std::to_string(code);
    if (code == 1000) {
        text += " (normal)";
    } else if (code == 1001) {
        text += " (going away)";
    } else if (code == 1005) {
        text += " (no status)";
    }
    if (!reason.empty()) {
        text += ": " + reason;
    }
    return text;
}

void FrameSender::limit(std::chrono::milliseconds limit) {
    const auto ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
    // A limit at most a tenth of a second above the one wanted stands: a
    // long message's frames would otherwise each cost a call.
    const bool closeEnough = ms < limitMs && limitMs - ms <= 100;
    if (request != nullptr && ms != limitMs && !closeEnough) {
        WinHttpSetTimeouts(request, 0, 0, static_cast<int>(ms), 0);
        limitMs = ms;
    }
}

void FrameSender::closeAll() {
    for (HINTERNET* handle : {&socket, &request, &connection, &session}) {
        closeWinHttpHandle(std::exchange(*handle, nullptr));
    }
}

} // namespace kestrune::web
