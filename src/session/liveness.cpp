#include "session/liveness.h"

#include "protocol/types.h"

namespace kestrune::session {

bool ConnectionLiveness::isResults(std::string_view text) {
    static const std::string prefix = std::string(R"({"type":")") + protocol::kTypeResults + "\"";
    return text.starts_with(prefix);
}

std::string ConnectionLiveness::lossLine() const {
    const std::size_t n = unconfirmed();
    return "ws: connection ended without a close frame: " + std::to_string(n) + (n == 1 ? " result" : " results") +
           " written since the backend last showed it was alive may be lost";
}

bool endedByCloseFrame(std::string_view readError) {
    // "websocket: close 1006 (abnormal closure)" is how a connection that
    // ended without one is described.
    return readError.starts_with("websocket: close ") && !readError.starts_with("websocket: close 1006");
}

} // namespace kestrune::session
