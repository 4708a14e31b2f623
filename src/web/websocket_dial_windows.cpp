#include "web/websocket_dial_windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sync.h"
#include "base/utf.h"
#include "web/websocket_target.h"
#include "web/winhttp_error_windows.h"
#include "web/winhttp_handle_windows.h"

namespace kestrune::web {
namespace {

const char* const kCanceled = "context canceled";

// A dial runs on a task of its own: a synchronous WinHTTP call on a silent
// server cannot be woken reliably, so a stop abandons the task (closing its
// handles, which wakes it where WinHTTP can) and it ends on its own.
struct Dial {
    std::mutex mu;
    base::StopCondition cv;
    bool finished = false;
    bool abandoned = false;
    // Owned here under `mu` until the caller takes them.
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    HINTERNET socket = nullptr;
    std::string error;
    // The reasons of a failed certificate check, as WinHTTP's
    // secure-failure notice gives them (on the dialing task).
    std::atomic<DWORD> secureFailureFlags{0};

    void closeHandles() {
        for (HINTERNET* handle : {&socket, &request, &connection, &session}) {
            closeWinHttpHandle(std::exchange(*handle, nullptr));
        }
    }
    // Keeps a new handle unless the dial was abandoned meanwhile.
    bool keep(HINTERNET Dial::*slot, HINTERNET handle) {
        std::lock_guard lock(mu);
        if (abandoned) {
            closeWinHttpHandle(handle);
            return false;
        }
        this->*slot = handle;
        return handle != nullptr;
    }
};

void CALLBACK noteSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && information != nullptr &&
        length >= sizeof(DWORD)) {
        reinterpret_cast<Dial*>(context)->secureFailureFlags.fetch_or(*static_cast<const DWORD*>(information));
    }
}

std::string runDial(Dial& dial, const WebSocketTarget& target, const WebSocketDialOptions& options) {
    const auto timeout = static_cast<int>(std::clamp<long long>(options.handshakeTimeout.count(), 1, 0x7fffffff));
    const std::string hostPort = target.endpoint.joined();
    std::wstring proxy;
    if (target.proxy) {
        proxy = base::toWide(target.proxy->joined());
    }
    // Windows' WinHTTP takes a WebSocket upgrade through a named proxy in a
    // CONNECT tunnel for ws as for wss, so the resource and its token never
    // reach the proxy as a request line. (Wine's forwards a plain ws request
    // as an absolute-form GET instead.)
    HINTERNET session =
        WinHttpOpen(L"kestrune-agent", target.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                    target.proxy ? proxy.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!dial.keep(&Dial::session, session)) {
        return "dial tcp " + hostPort + ": " + describeWinHttpError(GetLastError());
    }
    WinHttpSetTimeouts(session, timeout, timeout, timeout, timeout);
    HINTERNET connection = WinHttpConnect(session, base::toWide(target.endpoint.host).c_str(),
                                          static_cast<INTERNET_PORT>(std::stoi(target.endpoint.port)), 0);
    if (!dial.keep(&Dial::connection, connection)) {
        return "dial tcp " + hostPort + ": " + describeWinHttpError(GetLastError());
    }
    HINTERNET request =
        WinHttpOpenRequest(connection, L"GET", base::toWide(target.resource).c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!dial.keep(&Dial::request, request) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
        return "dial tcp " + hostPort + ": " + describeWinHttpError(GetLastError());
    }
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
    // A refused certificate's reason comes only as a notice; it is heard
    // during the handshake alone, while `dial` lives.
    Dial* context = &dial;
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    WinHttpSetStatusCallback(request, noteSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    std::wstring headers;
    for (const auto& [name, value] : options.headers) {
        headers += base::toWide(name) + L": " + base::toWide(value) + L"\r\n";
    }
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        const DWORD code = GetLastError();
        WinHttpSetStatusCallback(request, nullptr, 0, 0);
        if (isTlsFailure(code)) {
            return describeTlsFailure(code, dial.secureFailureFlags.load());
        }
        return "dial tcp " + hostPort + ": " + describeWinHttpError(code);
    }
    WinHttpSetStatusCallback(request, nullptr, 0, 0);
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != HTTP_STATUS_SWITCH_PROTOCOLS) {
        return badHandshake(static_cast<int>(status));
    }
    // The connection lives on without the handshake's time limits. They are
    // set on the request, which applies them to its socket at once on
    // Windows and under Wine alike (Wine takes no time-outs on the
    // WebSocket handle and keeps a receive time-out of 30 s otherwise).
    // Receives wait for as long as the backend is silent: under Wine a
    // receive that times out sends a pong of its own from the reading
    // thread, and a write under way on another thread then spins with it.
    // Sends keep a limit; each write sets its own (see SendSide::limit).
    WinHttpSetTimeouts(request, 0, 0, timeout, 0);
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, 0);
    if (!dial.keep(&Dial::socket, socket)) {
        return badHandshake(static_cast<int>(status));
    }
    // Wine's upgrade sets the socket's receive time-out to its keep-alive
    // interval (30 s) once more, and a receive that times out sends a pong
    // from the receiving thread, outside the lock our frames leave under: a
    // write under way at that moment then spins with it. The request and the
    // WebSocket share the socket, so setting the request's time-outs again,
    // before the first receive, leaves receives without a limit.
    WinHttpSetTimeouts(request, 0, 0, timeout, 0);
    return {};
}

} // namespace

base::Result<DialedWinHttp> dialWinHttpWebSocket(const std::string& url, const WebSocketDialOptions& options) {
    auto target = webSocketTarget(url);
    if (!target) {
        return base::Error{target.error()};
    }
    if (options.stop.stop_requested()) {
        return base::Error{kCanceled};
    }
    auto dial = std::make_shared<Dial>();
    try {
        std::thread([dial, target = target.value(), options] {
            std::string error;
            try {
                error = runDial(*dial, target, options);
            } catch (const std::exception& e) {
                error = std::string("websocket: ") + e.what();
            }
            std::lock_guard lock(dial->mu);
            if (!error.empty() || dial->abandoned) {
                dial->closeHandles();
            }
            dial->error = std::move(error);
            dial->finished = true;
            dial->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{std::string("websocket: ") + e.what()};
    }
    // WinHTTP's own time limits do not hold everywhere (Wine), so the
    // handshake timeout is kept here as well.
    const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
    std::unique_lock lock(dial->mu);
    if (!dial->cv.wait_until(lock, options.stop, deadline, [&] { return dial->finished; })) {
        dial->abandoned = true;
        dial->closeHandles();
        if (options.stop.stop_requested()) {
            return base::Error{kCanceled};
        }
        return base::Error{"dial tcp " + target->endpoint.joined() + ": i/o timeout"};
    }
    if (!dial->error.empty()) {
        return base::Error{dial->error};
    }
    DialedWinHttp handles;
    handles.socket = std::exchange(dial->socket, nullptr);
    handles.request = std::exchange(dial->request, nullptr);
    handles.connection = std::exchange(dial->connection, nullptr);
    handles.session = std::exchange(dial->session, nullptr);
    return handles;
}

} // namespace kestrune::web
