#include "protocol/codec.h"

namespace kestrune::protocol {

// Placeholder until the codec lands.
platform::Result<std::string> encodeMessage(const AgentToServerMessage&) {
    return platform::Error{"encoder not available"};
}

std::optional<ServerToAgentMessage> decodeMessage(std::string_view) { return std::nullopt; }

} // namespace kestrune::protocol
