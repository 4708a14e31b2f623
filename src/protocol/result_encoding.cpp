#include "protocol/result_encoding.h"

#include "protocol/json_writer.h"

namespace kestrune::protocol {
namespace {

// The members after the identifiers, in the order and with the omissions of
// the encoder's result object (encoder.cpp), which the equality test holds
// this to.
constexpr std::string_view kHead = R"({"type":"results","results":[{"targetId":)";
constexpr std::string_view kAssignment = R"(,"assignmentId":)";
constexpr std::string_view kTs = R"(,"ts":)";
constexpr std::string_view kStatus = R"(,"status":)";
constexpr std::string_view kLatency = R"(,"latencyMs":)";
constexpr std::string_view kError = R"(,"error":)";
constexpr std::string_view kDetail = R"(,"detail":)";
constexpr std::string_view kTail = "}]}";

} // namespace

EncodedResultPrefix::EncodedResultPrefix(std::string_view targetId, std::string_view assignmentId) {
    canonical::Writer w;
    w.out.reserve(kHead.size() + kAssignment.size() + targetId.size() + assignmentId.size() + 4);
    w.raw(kHead);
    w.string(targetId);
    w.raw(kAssignment);
    w.string(assignmentId);
    text_ = std::move(w.out);
}

base::Result<std::string> encodeResultsMessage(const EncodedResultPrefix& prefix, const CheckResultPayload& result) {
    canonical::Writer w;
    // The prefix, the fixed member names and room for a typical run's values
    // in one allocation.
    w.out.reserve(prefix.text().size() + kTs.size() + kStatus.size() + kTail.size() + result.Ts.size() +
                  result.Status.size() + result.Error.size() + 48);
    w.raw(prefix.text());
    w.raw(kTs);
    w.string(result.Ts);
    w.raw(kStatus);
    w.string(result.Status);
    if (result.LatencyMs != 0) {
        w.raw(kLatency);
        w.integer(result.LatencyMs);
    }
    if (!result.Error.empty()) {
        w.raw(kError);
        w.string(result.Error);
    }
    if (!result.Detail.is_null() && !(result.Detail.is_object() && result.Detail.empty())) {
        w.raw(kDetail);
        w.json(result.Detail);
    }
    w.raw(kTail);
    if (w.failed) {
        return base::Error{w.failure};
    }
    return std::move(w.out);
}

} // namespace kestrune::protocol
