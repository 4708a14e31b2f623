#pragma once

// An SNMP check's settings read once into their typed form, and a run of
// them: what check/routines.h's startSNMP does for a settings map, split so
// that a prepared check reads its map only when its list arrives.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "check/routines.h"
#include "check/snmp_client.h"
#include "protocol/types.h"

namespace kestrune::check {

struct SnmpSettings {
    SnmpClientOptions client;
    // The OIDs asked for, in order; each result names its values by them.
    std::shared_ptr<const std::vector<std::string>> oids;
};

// The settings of `config`, its community `defaultCommunity` when it names
// none ("public" when that is empty too); the error "no oids" when it asks
// for nothing.
base::Result<SnmpSettings> readSnmpSettings(const protocol::Json& config, const std::string& defaultCommunity);

// One run: `result` carries the identifiers and the time stamp; the outcome
// is always a result ("down" with the client's error when the GET failed).
void startSNMPWith(const SnmpSettings& settings, protocol::CheckResultPayload result, base::StopToken stop,
                   engine::Engine& engine, RoutineDone done);

} // namespace kestrune::check
