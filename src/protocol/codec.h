#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::protocol {

// One compact JSON object in the canonical wire form. Fails only when a map
// holds a number that is not finite; such a message must not be sent.
base::Result<std::string> encodeMessage(const AgentToServerMessage& message);

// One decoded frame: the message, or the reason the frame is dropped. Reads
// as an optional message where the reason does not matter.
class Decoded {
public:
    Decoded(ServerToAgentMessage message) : message_(std::move(message)) {}
    static Decoded dropped(std::string reason) { return Decoded(std::move(reason)); }

    bool has_value() const { return message_.has_value(); }
    explicit operator bool() const { return has_value(); }
    ServerToAgentMessage& value() & { return message_.value(); }
    const ServerToAgentMessage& value() const& { return message_.value(); }
    ServerToAgentMessage&& value() && { return std::move(message_).value(); }
    ServerToAgentMessage& operator*() & { return *message_; }
    const ServerToAgentMessage& operator*() const& { return *message_; }
    ServerToAgentMessage* operator->() { return &*message_; }
    const ServerToAgentMessage* operator->() const { return &*message_; }
    // Why the frame was dropped; empty for a message.
    const std::string& reason() const { return reason_; }

    operator std::optional<ServerToAgentMessage>() const& { return message_; }
    operator std::optional<ServerToAgentMessage>() && { return std::move(message_); }

private:
    explicit Decoded(std::string reason) : reason_(std::move(reason)) {}

    std::optional<ServerToAgentMessage> message_;
    std::string reason_;
};

// Decodes one incoming frame (text or binary). Dropped whole, with the
// reason, when it is not exactly one JSON value, holds a member of the wrong
// type or an intervalSec that is not a 64-bit integer, or its top-level
// value is neither an object nor null. The reason names members, never
// values: a frame may carry check secrets. A top-level null gives a message
// without a type.
Decoded decodeMessage(std::string_view frame);

} // namespace kestrune::protocol
