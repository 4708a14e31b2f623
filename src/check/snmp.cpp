/*
 * Turns an assignment's settings map into one SNMP GET, and the outcome of that GET into a check
 * result. startSNMP reads the map and passes the typed settings to startSNMPWith, which starts the
 * client and fills in the result from the client's callback. Settings that cannot be used reach
 * `done` as an error before anything is started, while a failed GET still arrives as a result,
 * with the status "down".
 */
#include <algorithm>
#include <utility>

#include "check/snmp.h"
#include "check/routines.h"
#include "check/settings.h"
#include "check/snmp_client.h"
#include "check/snmp_value.h"

namespace kestrune::check {
namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr std::int64_t kDefaultPort = 161;
constexpr std::int64_t kDefaultTimeoutMs = 5000;

// Milliseconds as nanoseconds without overflowing: anything beyond a few
// centuries is as good as forever.
std::chrono::nanoseconds attemptLimit(std::int64_t milliseconds) {
    // This is 9,223,372,036,854 ms, about 292 years. The clamp has to come before the conversion,
    // which multiplies by 1,000,000 and would overflow on a larger setting.
    constexpr std::int64_t kLargest = std::chrono::nanoseconds::max().count() / 1'000'000;
    return std::chrono::milliseconds(std::clamp(milliseconds, -kLargest, kLargest));
}

} // namespace

std::function<void(const protocol::AgentAssignmentConfig&, const std::string&, base::StopToken, engine::Engine&,
                   RoutineDone)>
snmpWithCommunity(std::string defaultCommunity) {
    return [defaultCommunity = std::move(defaultCommunity)](const protocol::AgentAssignmentConfig& a,
                                                            const std::string& ts, base::StopToken stop,
                                                            engine::Engine& engine, RoutineDone done) {
        startSNMP(a, ts, std::move(stop), engine, std::move(done), defaultCommunity);
    };
}

base::Result<SnmpSettings> readSnmpSettings(const protocol::Json& config, const std::string& defaultCommunity) {
    SnmpSettings settings;
    SnmpClientOptions& options = settings.client;
    // An absent host, one that is not text and an empty one all end up at the default.
    options.host = textSetting(config, "host").value_or("");
    if (options.host.empty()) {
        options.host = kDefaultHost;
    }
    // The port field is 16 bits wide: only the low bits of the setting count.
    options.port =
        static_cast<std::uint16_t>(static_cast<std::uint64_t>(numberSetting(config, "port").value_or(kDefaultPort)));
    options.community = textSetting(config, "community").value_or("");
    if (options.community.empty()) {
        options.community = defaultCommunity.empty() ? std::string(kDefaultSnmpCommunity) : defaultCommunity;
    }
    // Only an absent timeout gets the default; a zero or negative one is passed on as it stands.
    options.timeout = attemptLimit(numberSetting(config, "timeoutMs").value_or(kDefaultTimeoutMs));

    std::vector<std::string> oids;
    if (const auto* list = listSetting(config, "oids")) {
        for (const auto& element : *list) {
            if (element.is_string()) {
                oids.push_back(element.get<std::string>());
            }
        }
    }
    if (oids.empty()) {
        return base::Error{"no oids"};
    }
    settings.oids = std::make_shared<const std::vector<std::string>>(std::move(oids));
    return settings;
}

void startSNMPWith(const SnmpSettings& settings, protocol::CheckResultPayload result, base::StopToken stop,
                   engine::Engine& engine, RoutineDone done) {
    // The callback shares ownership of the OID list, so it does not depend on `settings` still
    // existing when the response comes. It moves `result` out, so it is good for one call.
    startSnmpGet(engine, settings.client, *settings.oids, std::move(stop),
                 [result = std::move(result), keys = settings.oids,
                  done = std::move(done)](base::Result<SnmpResponse> response) mutable {
                     if (!response) {
                         result.Status = "down";
                         result.Error = response.error();
                         done(std::move(result));
                         return;
                     }
                     protocol::Json values = protocol::Json::object();
                     // Values are matched to OIDs by position, not by the name in the binding, and
                     // the shorter list sets the count: three OIDs and two bindings give two
                     // values. The key is the OID as the settings spell it, so an OID asked for
                     // twice leaves one entry, the later value.
                     const std::size_t count = std::min(response->bindings.size(), keys->size());
                     for (std::size_t i = 0; i < count; ++i) {
                         values[(*keys)[i]] = pduValueToString(response->bindings[i]);
                     }
                     result.Status = "ok";
                     result.Detail = protocol::Json::object({{"snmp", std::move(values)}});
                     done(std::move(result));
                 });
}

void startSNMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
               engine::Engine& engine, RoutineDone done, const std::string& defaultCommunity) {
    auto settings = readSnmpSettings(a.Config, defaultCommunity);
    if (!settings) {
        done(std::move(settings).failure());
        return;
    }
    startSNMPWith(*settings, resultFor(a, ts), std::move(stop), engine, std::move(done));
}

} // namespace kestrune::check
