#pragma once

// A "results" message carrying one run's result, encoded from two parts:
// the part every run of an assignment shares (the message's head and the
// result's identifiers), encoded once when the assignment arrives, and what
// the run found. The bytes are exactly those encodeMessage(ResultsMessage)
// gives for the same one result.

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::protocol {

class EncodedResultPrefix {
public:
    EncodedResultPrefix(std::string_view targetId, std::string_view assignmentId);

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The whole message: `prefix`, then the result's time stamp, status,
// latency, error and detail, as encodeMessage writes them. The result's own
// identifiers are not read: they are the prefix's. Fails as encodeMessage
// does (a detail holding a number that is not finite).
base::Result<std::string> encodeResultsMessage(const EncodedResultPrefix& prefix, const CheckResultPayload& result);

} // namespace kestrune::protocol
