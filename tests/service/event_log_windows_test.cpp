// The agent's event source and the forwarding of log lines into the
// Application log, against the system's own Event Log.
//
// Wine 8 keeps no Event Log: RegisterEventSourceW hands out a placeholder
// handle for any name, ReportEventW accepts every event and stores nothing
// (it only prints the inserts on its "eventlog" debug channel), and
// ReadEventLogW answers ERROR_HANDLE_EOF. Under Wine these tests check the
// registry, the message table and the event kinds; the read-back of what was
// reported runs on real Windows only.

#include "service/event_log_windows.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf.h"
#include "testing/wine.h"

namespace kestrune::service {
namespace {

const std::string kSourcePrefix = "KestruneAgentTest";

std::string testSource() { return kSourcePrefix + std::to_string(GetCurrentProcessId()); }

std::wstring sourceKeyPath(const std::string& source) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + base::toWide(source);
}

// Removes the test's source however the test ends.
struct SourceCleanup {
    std::string source;
    ~SourceCleanup() { (void)removeEventSource(source); }
};

TEST(EventSource, RegistrationWritesTheKeyAndRemovalDeletesIt) {
    const std::string source = testSource();
    SourceCleanup cleanup{source};
    const std::wstring messageFile = L"C:\\Program Files\\Kestrune\\kestrune-agent.exe";
    ASSERT_TRUE(registerEventSource(source, messageFile)) << "tests run as the prefix's administrator";

    wchar_t file[MAX_PATH] = {};
    DWORD fileBytes = sizeof file;
    DWORD fileType = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, sourceKeyPath(source).c_str(), L"EventMessageFile",
                           RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &fileType, file, &fileBytes),
              ERROR_SUCCESS);
    EXPECT_EQ(fileType, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::wstring(file), messageFile);
    DWORD types = 0;
    DWORD typesBytes = sizeof types;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, sourceKeyPath(source).c_str(), L"TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &typesBytes),
              ERROR_SUCCESS);
    EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));

    ASSERT_TRUE(removeEventSource(source));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKeyPath(source).c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(removeEventSource(source)) << "a source that is not registered is not an error";
}

TEST(EventLogForwarding, ErrorsAreErrorEventsAndEveryOtherLevelInformation) {
    struct Case {
        base::LogLevel level;
        std::uint16_t type;
        std::uint32_t messageId;
    };
    const Case cases[] = {
        {base::LogLevel::error, EVENTLOG_ERROR_TYPE, kEventMessageError},
        {base::LogLevel::info, EVENTLOG_INFORMATION_TYPE, kEventMessageInformation},
        {base::LogLevel::debug, EVENTLOG_INFORMATION_TYPE, kEventMessageInformation},
    };
    for (const Case& c : cases) {
        const EventKind kind = eventKindFor(c.level);
        EXPECT_EQ(kind.type, c.type) << static_cast<int>(c.level);
        EXPECT_EQ(kind.messageId, c.messageId) << static_cast<int>(c.level);
    }
}

// The executable this build links the message table into: the test binary
// sits in tests/, the agent in src/ of the same build tree.
std::wstring agentExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    for (int up = 0; up < 2; ++up) {
        path.resize(path.find_last_of(L"\\/"));
    }
    return path + L"\\src\\kestrune-agent.exe";
}

// What Event Viewer does with an event of the agent's source: loads the
// EventMessageFile as data and formats the event's message with its insert.
TEST(EventMessages, TheAgentExecutableHoldsOneMessagePerSeverityShowingTheLine) {
    const std::wstring exe = agentExecutable();
    const HMODULE module =
        LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "kestrune-agent.exe is built before this suite runs: " << base::fromWide(exe);
    struct ModuleRelease {
        HMODULE module;
        ~ModuleRelease() { FreeLibrary(module); }
    } release{module};
    const std::wstring line = L"ws: connect error: dial: refused 100% of the time";
    for (const std::uint32_t id : {kEventMessageInformation, kEventMessageWarning, kEventMessageError}) {
        const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
        wchar_t text[512] = {};
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
                                            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, 512,
                                            reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
        ASSERT_NE(length, 0u) << "message 0x" << std::hex << id << ": error " << std::dec << GetLastError();
        std::wstring shown(text, length);
        while (!shown.empty() && (shown.back() == L'\n' || shown.back() == L'\r')) {
            shown.pop_back();
        }
        EXPECT_EQ(shown, line) << std::hex << id;
    }
}

struct ReadEvent {
    WORD type;
    DWORD id;
    std::string text;
    bool operator==(const ReadEvent&) const = default;
};

// The Application log's records of `source`, oldest first; nullopt where
// the log cannot be read (Wine).
std::optional<std::vector<ReadEvent>> eventsOf(const std::string& source) {
    const HANDLE log = OpenEventLogW(nullptr, L"Application");
    if (log == nullptr) {
        return std::nullopt;
    }
    struct LogCloser {
        HANDLE log;
        ~LogCloser() { CloseEventLog(log); }
    } closer{log};
    std::vector<ReadEvent> events;
    std::vector<BYTE> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            const DWORD error = GetLastError();
            if (error == ERROR_INSUFFICIENT_BUFFER) {
                buffer.resize(needed);
                continue;
            }
            if (error == ERROR_HANDLE_EOF && !testing::underWine()) {
                return events;
            }
            return std::nullopt;
        }
        for (DWORD offset = 0; offset < read;) {
            const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + offset);
            const auto* name = reinterpret_cast<const wchar_t*>(record + 1);
            if (base::fromWide(name) == source) {
                const auto* strings = reinterpret_cast<const wchar_t*>(buffer.data() + offset + record->StringOffset);
                // Event Viewer's id: the message id without its severity bits.
                events.push_back({record->EventType, record->EventID & 0xFFFF,
                                  record->NumStrings > 0 ? base::fromWide(strings) : std::string()});
            }
            offset += record->Length;
        }
    }
}

TEST(EventLogForwarding, LinesReachTheApplicationLogOnlyWhileAForwardingLives) {
    const std::string source = testSource();
    SourceCleanup cleanup{source};
    ASSERT_TRUE(registerEventSource(source, agentExecutable()));
    base::LogCapture capture([](std::string_view) {});
    base::logLine("before: not forwarded");
    {
        const auto forwarding = EventLogForwarding::open(source);
        ASSERT_NE(forwarding, nullptr);
        base::logLine("ws: connected");
        base::logError("ws: read error: closed");
        base::logError("ws: connect error: again", base::LogReach::standardErrorOnly);
    }
    base::logError("after: not forwarded");

    const auto events = eventsOf(source);
    if (testing::underWine()) {
        // Wine stores nothing to read back; real Windows does.
        EXPECT_EQ(events, std::nullopt);
        return;
    }
    ASSERT_TRUE(events.has_value());
    const std::vector<ReadEvent> expected = {
        {EVENTLOG_INFORMATION_TYPE, kEventMessageInformation & 0xFFFF, "ws: connected"},
        {EVENTLOG_ERROR_TYPE, kEventMessageError & 0xFFFF, "ws: read error: closed"},
    };
    EXPECT_EQ(*events, expected);
}

} // namespace
} // namespace kestrune::service
