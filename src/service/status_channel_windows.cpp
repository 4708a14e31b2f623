#include "service/status_channel.h"

#include <windows.h>

#include <sddl.h>

#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/utf.h"
#include "os/error_text_windows.h"
#include "os/handles_windows.h"
#include "os/thread_name.h"

namespace kestrune::service {
namespace {

std::wstring pipeName(const std::string& instanceName) {
    return L"\\\\.\\pipe\\kestrune-agent-" + base::toWide(instanceName) + L"-status";
}

// SYSTEM and the Administrators group, nobody else; protected, so nothing
// inherited widens it.
constexpr const wchar_t* kAdministratorsOnly = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// A client that stops reading cannot hold the channel longer than this.
constexpr DWORD kPeerMilliseconds = 2000;

std::string lastErrorText(const char* what) { return std::string(what) + ": " + os::windowsErrorText(GetLastError()); }

// Waits for an overlapped operation on `pipe`, or the stop event, or the
// time limit; false unless the operation completed.
bool awaitOverlapped(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD limit, DWORD& transferred) {
    const HANDLE events[2] = {overlapped.hEvent, stop};
    const DWORD woke = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, limit);
    if (woke != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != 0;
}

} // namespace

struct StatusChannel::Serving {
    os::UniqueHandle pipe;
    os::UniqueHandle stop;    // manual reset: set once, by the destructor
    os::UniqueHandle ioEvent; // for the pipe's overlapped operations
    Report report;
    std::thread thread;

    // Waits for a client to connect; false on a stop or a failure.
    bool connect() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ioEvent.get();
        ResetEvent(ioEvent.get());
        if (ConnectNamedPipe(pipe.get(), &overlapped)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            return true;
        }
        if (error != ERROR_IO_PENDING) {
            base::logError("status: channel wait failed: " + os::windowsErrorText(error));
            return false;
        }
        DWORD ignored = 0;
        return awaitOverlapped(pipe.get(), overlapped, stop.get(), INFINITE, ignored);
    }

    void answer(const std::string& text) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ioEvent.get();
        ResetEvent(ioEvent.get());
        DWORD written = 0;
        if (!WriteFile(pipe.get(), text.data(), static_cast<DWORD>(text.size()), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return;
        }
        if (!awaitOverlapped(pipe.get(), overlapped, stop.get(), kPeerMilliseconds, written)) {
            return;
        }
        // Disconnecting discards what the client has not read yet: wait for
        // it to close its end (the read then fails) first.
        char ignored[16];
        overlapped = OVERLAPPED{};
        overlapped.hEvent = ioEvent.get();
        ResetEvent(ioEvent.get());
        if (ReadFile(pipe.get(), ignored, sizeof ignored, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) {
            DWORD read = 0;
            (void)awaitOverlapped(pipe.get(), overlapped, stop.get(), kPeerMilliseconds, read);
        }
    }

    void serve() {
        while (WaitForSingleObject(stop.get(), 0) != WAIT_OBJECT_0) {
            if (!connect()) {
                if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) {
                    return;
                }
                DisconnectNamedPipe(pipe.get());
                continue;
            }
            try {
                answer(report() + "\n");
            } catch (const std::exception& error) {
                base::logError(std::string("status: report failed: ") + error.what());
            }
            DisconnectNamedPipe(pipe.get());
        }
    }

    ~Serving() {
        if (thread.joinable()) {
            SetEvent(stop.get());
            thread.join();
        }
    }
};

base::Result<StatusChannel> StatusChannel::open(const std::string& instanceName, Report report) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return base::Error{lastErrorText("status: access list")};
    }
    const std::unique_ptr<void, decltype(&LocalFree)> ownedDescriptor(descriptor, &LocalFree);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    auto serving = std::make_unique<Serving>();
    serving->report = std::move(report);
    // The first instance, or none: a name someone else created first is
    // never served on (nor trusted by a reader that finds ours).
    serving->pipe.reset(CreateNamedPipeW(pipeName(instanceName).c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, 64 * 1024, 1024, 0, &attributes));
    if (serving->pipe.get() == INVALID_HANDLE_VALUE || serving->pipe == nullptr) {
        serving->pipe.release();
        return base::Error{lastErrorText("status: pipe")};
    }
    serving->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    serving->ioEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!serving->stop || !serving->ioEvent) {
        return base::Error{lastErrorText("status: event")};
    }
    try {
        serving->thread = std::thread([raw = serving.get()] {
            os::nameThisThread("status");
            raw->serve();
        });
    } catch (const std::system_error& error) {
        return base::Error{std::string("status: cannot start: ") + error.what()};
    }
    return StatusChannel(std::move(serving));
}

StatusChannel::StatusChannel(std::unique_ptr<Serving> serving) : serving_(std::move(serving)) {}
StatusChannel::StatusChannel(StatusChannel&&) noexcept = default;
StatusChannel& StatusChannel::operator=(StatusChannel&&) noexcept = default;
StatusChannel::~StatusChannel() = default;

StatusReading readAgentStatus(const std::string& instanceName, std::chrono::milliseconds limit) {
    StatusReading reading;
    const std::wstring name = pipeName(instanceName);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    os::UniqueHandle pipe;
    for (;;) {
        pipe.reset(CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe.get() != INVALID_HANDLE_VALUE) {
            break;
        }
        pipe.release();
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            reading.answer = StatusAnswer::refused;
            reading.failure = "only administrators may read the agent's status";
            return reading;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (error != ERROR_PIPE_BUSY || left.count() <= 0) {
            reading.failure = "open: " + os::windowsErrorText(error);
            return reading;
        }
        // Another reader is being answered: wait for the instance.
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
    }
    const os::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char buffer[4096];
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        ResetEvent(event.get());
        DWORD read = 0;
        const bool done = ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) != 0;
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        if (!done && error != ERROR_IO_PENDING) {
            if (error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED) {
                reading.failure = "read: " + os::windowsErrorText(error);
                return reading;
            }
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!awaitOverlapped(pipe.get(), overlapped, nullptr,
                             static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)), read)) {
            const DWORD failed = GetLastError();
            if (failed == ERROR_BROKEN_PIPE || failed == ERROR_PIPE_NOT_CONNECTED) {
                break;
            }
            reading.failure = "the agent did not answer in time";
            return reading;
        }
        if (read == 0) {
            break;
        }
        reading.report.append(buffer, read);
        // The agent keeps its end open until this one closes (see answer),
        // so the report's end is its line end.
        if (!reading.report.empty() && reading.report.back() == '\n') {
            reading.report.pop_back();
            break;
        }
    }
    if (reading.report.empty()) {
        reading.failure = "the agent sent nothing";
        return reading;
    }
    reading.answer = StatusAnswer::answered;
    return reading;
}

} // namespace kestrune::service
