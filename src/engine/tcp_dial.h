#pragma once

// A TCP dial whose address was taken apart once: a check dials the same
// address on every run, so the text is parsed when its assignment arrives,
// not on each run. Engine::dialTCP is this with the parsing done per call.

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "base/stop.h"
#include "engine/engine.h"
#include "net/dial_os.h"

namespace kestrune::engine {

// The target of a dial, or the whole dial error a malformed address gives
// ("dial tcp: address ...: missing port in address"), which every dial of it
// then reports.
using PreparedDial = base::Result<net::netos::DialTarget>;

PreparedDial prepareDial(std::string_view address);

// Engine::dialTCP on a prepared target. A literal address whose connect
// settles within the call (a local peer, a refusal) reports on the caller's
// thread before anything else is built for it.
void dialTCP(Engine& engine, const PreparedDial& target, std::chrono::nanoseconds limit, base::StopToken stop,
             Engine::DialDone done);

} // namespace kestrune::engine
