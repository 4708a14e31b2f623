#pragma once

// The check dispatcher: one run of one assignment, always ending in a result.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "check/http.h"
#include "check/routines.h"
#include "check/snmp.h"
#include "check/tcp.h"
#include "base/stop.h"
#include "engine/tcp_dial.h"
#include "protocol/types.h"

namespace kestrune::check {

// What a Checker dispatches to, replaceable for tests. Each routine starts
// its run and reports later through its callback; tests put a blocking
// routine in with `blocking`.
struct Dispatch {
    using Routine =
        std::function<RoutineResult(const protocol::AgentAssignmentConfig&, const std::string&, base::StopToken)>;
    using EngineRoutine = std::function<void(const protocol::AgentAssignmentConfig&, const std::string&,
                                             base::StopToken, engine::Engine&, RoutineDone)>;
    // Empty: the HTTP client with the settings prepared from the map, under
    // `httpOptions`. A routine put here gets the whole assignment instead.
    EngineRoutine http;
    HttpCheckOptions httpOptions;
    // Empty: the engine dials the address prepared from the settings, under
    // `tcpDialLimit`. A routine put here gets the whole assignment instead.
    EngineRoutine tcp;
    std::chrono::nanoseconds tcpDialLimit = kTCPDialLimit;
    EngineRoutine icmp = startICMP;
    EngineRoutine icmpGroup = startICMPGroup;
    // Empty: the SNMP client with the settings prepared from the map, and
    // `snmpCommunity` for assignments that name no community. A routine put
    // here gets the whole assignment instead.
    EngineRoutine snmp;
    std::string snmpCommunity = kDefaultSnmpCommunity;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    // A blocking routine in the place of an engine routine (tests).
    static EngineRoutine blocking(Routine routine);
};

// An assignment as its runs need it, read once when its list arrives: the
// kind, the identifiers every result carries, the settings in typed form
// where a run reads them (TCP: the dial target; SNMP: the client's options
// and the OIDs, which its results echo; HTTP: URL, method and the status
// expected), and the
// reason every run of it is refused, when it is. Settings that other kinds
// read at each run stay in the assignment's JSON. It runs on the Checker that
// prepared it, whose routines it was read for.
class PreparedCheck {
public:
    enum class Kind { HTTP, TCP, ICMP, ICMPGroup, SNMP, NotChecked };

    Kind kind() const { return kind_; }
    // Checker::startsOnEngine for the prepared form.
    bool startsOnEngine() const { return kind_ != Kind::NotChecked; }
    // Identifiers, interval and kind; the settings only for the kinds whose
    // routine reads them (not for the TCP, SNMP and HTTP checks read here).
    const protocol::AgentAssignmentConfig& assignment() const { return assignment_; }

private:
    friend class Checker;
    protocol::AgentAssignmentConfig assignment_;
    Kind kind_ = Kind::NotChecked;
    // Set: every run ends "down" with this error, without any network activity.
    std::optional<std::string> refusal_;
    std::variant<std::monostate, engine::PreparedDial, SnmpSettings, HttpSettings> settings_;
};

// Runs the check the assignment's target kind names and gives its result,
// time-stamped with the moment the run began. A routine's error becomes a
// "down" result carrying the error's text; "group" and unknown kinds, and
// settings beyond the agent's limits (check/limits.h), are answered "down"
// without any network activity. `stop` makes a routine give up early; the
// scheduler drops what such a run reports.
class Checker {
public:
    using Done = std::function<void(protocol::CheckResultPayload)>;

    // `engine` must outlive every run started here.
    explicit Checker(engine::Engine& engine, Dispatch dispatch = {});

    // Reads `a` for its runs. What the settings fail (a kind without a check,
    // a limit, a missing TCP host or port) is kept, and each run reports it
    // as it would have found it.
    PreparedCheck prepare(const protocol::AgentAssignmentConfig& a) const;

    // Starts one run. `done` is called exactly once: on this thread when the
    // run is refused before any network activity (group and unknown kinds,
    // settings over the limits) or a local connect settles at once, else on
    // the thread that saw the run end (an engine thread, or the HTTP
    // client's). `check` may go as soon as this returns.
    void start(const PreparedCheck& check, base::StopToken stop, Done done) const;
    // prepare() and start() in one, for a run of an assignment run once.
    void start(const protocol::AgentAssignmentConfig& a, base::StopToken stop, Done done) const;

    // True when a run of `a` only starts work that waits elsewhere and
    // returns at once (every kind that is checked).
    static bool startsOnEngine(const protocol::AgentAssignmentConfig& a);

    // Starts one run and waits for its result.
    protocol::CheckResultPayload run(const protocol::AgentAssignmentConfig& a, base::StopToken stop = {}) const;
    protocol::CheckResultPayload run(const PreparedCheck& check, base::StopToken stop = {}) const;

private:
    PreparedCheck prepare(const protocol::AgentAssignmentConfig& a, bool keepSettings) const;
    // A run of `check` whose routine, if any, reads its settings from `a`.
    void begin(const PreparedCheck& check, const protocol::AgentAssignmentConfig& a, base::StopToken stop,
               Done done) const;
    void dial(const engine::PreparedDial& target, protocol::CheckResultPayload result, base::StopToken stop,
              Done done) const;

    engine::Engine& engine_;
    Dispatch dispatch_;
};

// A "down" result: identifiers and time stamp, the error, nothing else.
protocol::CheckResultPayload downResult(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                        std::string error);

// Whole milliseconds since `started`, the remainder dropped.
inline std::int64_t elapsedMs(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

} // namespace kestrune::check
