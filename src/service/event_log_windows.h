#pragma once

// The Windows Event Log: the agent's event source in the registry, and log
// lines copied into the Application log while the service runs. Windows only.

#include <cstdint>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace kestrune::service {

// The message ids of agent_messages.mc, severity bits included, as
// ReportEventW must name them for Event Viewer to find the text ("%1": the
// line itself). Event Viewer shows the low 16 bits: 1, 2 and 3.
inline constexpr std::uint32_t kEventMessageInformation = 0x40000001;
inline constexpr std::uint32_t kEventMessageWarning = 0x80000002;
inline constexpr std::uint32_t kEventMessageError = 0xC0000003;

// How a line of each level is reported: its event type (EVENTLOG_*_TYPE)
// and message id.
struct EventKind {
    std::uint16_t type;
    std::uint32_t messageId;
};
EventKind eventKindFor(base::LogLevel level);

// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>:
// EventMessageFile = messageFile (the executable holding the message table),
// TypesSupported = error, warning, information. Needs an administrator.
base::Status registerEventSource(const std::string& source, const std::wstring& messageFile);
// Deletes that key; a source that is not registered is not an error.
base::Status removeEventSource(const std::string& source);

// While alive, every log line also goes to the Application log under
// `source`: errors as Error events, the other levels as Information. The
// source handle is deregistered when it goes, after the last line in flight.
class EventLogForwarding {
public:
    // Null when the source cannot be opened (the reason is logged); the
    // agent then logs to standard error alone.
    static std::unique_ptr<EventLogForwarding> open(const std::string& source);
    ~EventLogForwarding();
    EventLogForwarding(const EventLogForwarding&) = delete;
    EventLogForwarding& operator=(const EventLogForwarding&) = delete;

private:
    struct SourceHandle;
    explicit EventLogForwarding(std::unique_ptr<SourceHandle> source);

    // Declared first so it goes last: the forwarding below uses it until
    // its own destructor has waited for the lines in flight.
    std::unique_ptr<SourceHandle> source_;
    base::LogForwarding forwarding_;
};

} // namespace kestrune::service
