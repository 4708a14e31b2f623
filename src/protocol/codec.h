#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::protocol {

// One compact JSON object in the canonical wire form. Fails only when a map
// holds a number that is not finite; such a message must not be sent.
base::Result<std::string> encodeMessage(const AgentToServerMessage& message);

// Decodes one incoming frame (text or binary). Empty when the frame must be
// dropped whole: not exactly one JSON value, a member of the wrong type, an
// intervalSec that is not a 64-bit integer, a top-level value that is neither
// an object nor null. A top-level null gives a message without a type.
std::optional<ServerToAgentMessage> decodeMessage(std::string_view frame);

} // namespace kestrune::protocol
