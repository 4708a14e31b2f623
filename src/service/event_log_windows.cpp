#include "service/event_log_windows.h"

#include <windows.h>

#include <memory>
#include <string_view>
#include <utility>

#include "base/utf.h"
#include "os/error_text_windows.h"
#include "os/registry_windows.h"

namespace kestrune::service {
namespace {

std::wstring eventSourceKeyPath(const std::string& source) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + base::toWide(source);
}

// ReportEventW refuses an insert longer than this many characters; a longer
// line is cut rather than lost.
constexpr std::size_t kLongestInsert = 31839;

} // namespace

EventKind eventKindFor(base::LogLevel level) {
    if (level == base::LogLevel::error) {
        return {EVENTLOG_ERROR_TYPE, kEventMessageError};
    }
    return {EVENTLOG_INFORMATION_TYPE, kEventMessageInformation};
}

base::Status registerEventSource(const std::string& source, const std::wstring& messageFile) {
    auto created = os::RegKey::create(HKEY_LOCAL_MACHINE, eventSourceKeyPath(source), KEY_SET_VALUE, nullptr, nullptr);
    if (!created.ok()) {
        return base::Error{"SetupEventLogSource() failed: " + os::windowsErrorText(static_cast<DWORD>(created.error))};
    }
    const os::RegKey key = std::move(created.value);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    LONG status = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(messageFile.c_str()),
                                 static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                sizeof types);
    }
    if (status != ERROR_SUCCESS) {
        return base::Error{"SetupEventLogSource() failed: " + os::windowsErrorText(static_cast<DWORD>(status))};
    }
    return {};
}

base::Status removeEventSource(const std::string& source) {
    const LONG status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKeyPath(source).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return base::Error{"RemoveEventLogSource() failed: " + os::windowsErrorText(static_cast<DWORD>(status))};
    }
    return {};
}

struct EventLogForwarding::SourceHandle {
    explicit SourceHandle(HANDLE opened) : handle(opened) {}
    ~SourceHandle() { DeregisterEventSource(handle); }
    SourceHandle(const SourceHandle&) = delete;
    SourceHandle& operator=(const SourceHandle&) = delete;

    // ReportEventW may be called from several threads on one handle.
    void report(base::LogLevel level, std::string_view message) const {
        std::wstring text = base::toWide(message);
        if (text.size() > kLongestInsert) {
            text.resize(kLongestInsert);
        }
        const EventKind kind = eventKindFor(level);
        const wchar_t* inserts[] = {text.c_str()};
        // A line the Event Log refuses is still on standard error; logging
        // the refusal would only add a line per line.
        (void)ReportEventW(handle, kind.type, 0, kind.messageId, nullptr, 1, 0, inserts, nullptr);
    }

    const HANDLE handle;
};

std::unique_ptr<EventLogForwarding> EventLogForwarding::open(const std::string& source) {
    const HANDLE handle = RegisterEventSourceW(nullptr, base::toWide(source).c_str());
    if (handle == nullptr) {
        base::logError("eventlog: cannot open the event source " + source + ": " +
                       os::windowsErrorText(GetLastError()));
        return nullptr;
    }
    return std::unique_ptr<EventLogForwarding>(new EventLogForwarding(std::make_unique<SourceHandle>(handle)));
}

EventLogForwarding::EventLogForwarding(std::unique_ptr<SourceHandle> source)
    : source_(std::move(source)), forwarding_([handle = source_.get()](base::LogLevel level, std::string_view message) {
          handle->report(level, message);
      }) {}

EventLogForwarding::~EventLogForwarding() = default;

} // namespace kestrune::service
