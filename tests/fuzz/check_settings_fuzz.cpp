// The assignment settings as a check reads them, from a frame the backend
// could send: the input is decoded as a message, and every assignment's
// settings go through the readers every check kind shares and the limits
// the scheduler applies. Besides "no crash, no sanitizer report":
//  - textSetting, numberSetting and listSetting agree with a direct look at
//    the member: a text only for a string, a list only for an array, and a
//    number that is the member truncated toward zero (never more than one
//    away from it), absent outside the 64-bit range;
//  - limitExceeded agrees with a second reading of the limits written here;
//  - takeAssignmentsOverLimit (the limit from the first input byte) keeps
//    exactly the first assignments and answers every one it removes, in
//    order, with one "down" result naming it;
//  - a TCP dial address ends in the port and brackets a host only when it
//    holds a colon;
//  - each assignment, run by a Checker with its real routines on a real
//    engine under a stop already requested, goes as far as a routine goes
//    before the network and ends in exactly one result: the assignment's
//    own identifiers and time stamp, never "ok" nor "degraded" (no check
//    can pass without its peer), and a "down" with its reason; a group,
//    an unknown kind or settings over the limits are refused with the
//    reason the limits give.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include "base/await.h"
#include "base/stop.h"
#include "check/checker.h"
#include "check/limits.h"
#include "check/settings.h"
#include "check/tcp.h"
#include "engine/engine.h"
#include "protocol/codec.h"

#include "fuzz_check.h"

namespace {

namespace check = kestrune::check;
using kestrune::protocol::AgentAssignmentConfig;
using kestrune::protocol::Json;

constexpr std::string_view kKeys[] = {"host",           "url",  "community", "port",   "timeoutMs", "method",
                                      "expectedStatus", "oids", "hosts",     "retries"};

const Json* directMember(const Json& config, std::string_view key) {
    if (!config.is_object()) {
        return nullptr;
    }
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (it.key() == key) {
            return &it.value();
        }
    }
    return nullptr;
}

void checkReaders(const Json& config) {
    for (const std::string_view key : kKeys) {
        const Json* member = directMember(config, key);
        const auto text = check::textSetting(config, key);
        require(text.has_value() == (member != nullptr && member->is_string()), "text reader disagrees");
        if (text) {
            require(*text == member->get_ref<const std::string&>(), "text changed");
        }
        const Json* list = check::listSetting(config, key);
        require((list != nullptr) == (member != nullptr && member->is_array()), "list reader disagrees");
        require(list == nullptr || list == member, "list is not the member");
        const auto number = check::numberSetting(config, key);
        if (member == nullptr || !member->is_number()) {
            require(!number, "number read from a non-number");
            continue;
        }
        if (member->is_number_unsigned()) {
            const auto value = member->get<std::uint64_t>();
            require(number.has_value() == (value <= static_cast<std::uint64_t>(INT64_MAX)), "unsigned range");
            require(!number || static_cast<std::uint64_t>(*number) == value, "unsigned changed");
        } else if (member->is_number_integer()) {
            require(number && *number == member->get<std::int64_t>(), "integer changed");
        } else {
            const double value = member->get<double>();
            const bool fits = std::isfinite(value) && value > -9223372036854777856.0 && value < 9223372036854775808.0;
            require(number.has_value() == fits, "float range");
            if (number) {
                const double back = static_cast<double>(*number);
                require(std::fabs(back - value) < 1.0 && (back == 0 || (back < 0) == (value < 0)),
                        "float not truncated toward zero");
            }
        }
    }
}

bool referenceLimitExceeded(const AgentAssignmentConfig& a) {
    for (const std::string_view key : {"host", "url", "community"}) {
        const Json* member = directMember(a.Config, key);
        if (member != nullptr && member->is_string() && member->get_ref<const std::string&>().size() > 4096) {
            return true;
        }
    }
    if (const Json* hosts = directMember(a.Config, "hosts"); hosts != nullptr && hosts->is_array()) {
        if (hosts->size() > 1024) {
            return true;
        }
        for (const Json& host : *hosts) {
            if (host.is_string() && host.get_ref<const std::string&>().size() > 4096) {
                return true;
            }
        }
    }
    if (a.TargetType == "snmp") {
        const Json* timeout = directMember(a.Config, "timeoutMs");
        if (timeout != nullptr && timeout->is_number()) {
            const auto ms = check::numberSetting(a.Config, "timeoutMs");
            return ms && *ms > 60000;
        }
    }
    return false;
}

void checkDialAddress(const AgentAssignmentConfig& a) {
    const auto host = check::textSetting(a.Config, "host");
    const auto port = check::numberSetting(a.Config, "port");
    if (!host || !port) {
        return;
    }
    const std::string address = check::tcpDialAddress(*host, *port);
    const std::string tail = ":" + std::to_string(*port);
    require(address.size() >= tail.size() && address.ends_with(tail), "dial address lost its port");
    const bool bracketed = host->find(':') != std::string::npos;
    const std::string expected = bracketed ? "[" + *host + "]" + tail : *host + tail;
    require(address == expected, "dial address form");
}

void checkOverLimit(std::vector<AgentAssignmentConfig> assignments, std::size_t limit) {
    const std::vector<AgentAssignmentConfig> before = assignments;
    const auto refused = check::takeAssignmentsOverLimit(assignments, "2027-01-01T00:00:00Z", limit);
    const std::size_t kept = before.size() < limit ? before.size() : limit;
    require(assignments.size() == kept, "kept count");
    require(refused.size() == before.size() - kept, "refused count");
    for (std::size_t i = 0; i < kept; ++i) {
        require(assignments[i].AssignmentID == before[i].AssignmentID && assignments[i].Config == before[i].Config,
                "a kept assignment changed");
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const AgentAssignmentConfig& gone = before[kept + i];
        require(refused[i].AssignmentID == gone.AssignmentID && refused[i].TargetID == gone.TargetID,
                "a refusal names another assignment");
        require(refused[i].Status == kestrune::protocol::kStatusDown && !refused[i].Error.empty(),
                "a refusal is not a down result with its reason");
    }
}

// One engine for the whole run: its threads outlive every input.
kestrune::engine::Engine& sharedEngine() {
    static auto* engine = new kestrune::engine::Engine(kestrune::engine::EngineOptions{1, 1});
    return *engine;
}

void checkStoppedRun(const AgentAssignmentConfig& a) {
    static const kestrune::base::StopSource stopped = [] {
        kestrune::base::StopSource source;
        source.request_stop();
        return source;
    }();
    static const check::Checker checker(sharedEngine());
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto result =
        kestrune::base::awaitReport<kestrune::protocol::CheckResultPayload>([&](check::Checker::Done done) {
            checker.start(a, stopped.get_token(), [calls, done = std::move(done)](auto result) {
                if (calls->fetch_add(1) == 0) {
                    done(std::move(result));
                }
            });
        });
    require(calls->load() == 1, "a run reported more than once");
    require(result.AssignmentID == a.AssignmentID && result.TargetID == a.TargetID && !result.Ts.empty(),
            "a result names another run");
    require(result.Status == kestrune::protocol::kStatusDown && !result.Error.empty(),
            "a stopped run is not down with its reason");
    if (!check::Checker::startsOnEngine(a)) {
        return;
    }
    if (const auto exceeded = check::limitExceeded(a)) {
        require(result.Error == *exceeded, "a run over the limits got past them");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto message = kestrune::protocol::decodeMessage(frame);
    if (!message || !message->Assignments) {
        return 0;
    }
    for (const AgentAssignmentConfig& a : *message->Assignments) {
        checkReaders(a.Config);
        require(check::limitExceeded(a).has_value() == referenceLimitExceeded(a), "limits disagree");
        checkDialAddress(a);
        checkStoppedRun(a);
    }
    checkOverLimit(*message->Assignments, data[0] % 8);
    return 0;
}
