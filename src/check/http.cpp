#include "check/http.h"

#include "check/settings.h"
#include "platform/http_client.h"
#include "base/sync.h"

namespace kestrune::check {

RoutineResult checkHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        const HttpCheckOptions& options) {
    const auto rawURL = textSetting(a.Config, "url");
    if (!rawURL || rawURL->empty()) {
        return base::Error{"missing url"};
    }
    std::string method = textSetting(a.Config, "method").value_or("");
    if (method.empty()) {
        method = "GET";
    }
    const std::int64_t expectedStatus = numberSetting(a.Config, "expectedStatus").value_or(200);

    platform::HttpRequest request;
    request.method = method;
    request.url = *rawURL;
    request.timeout = options.timeLimit;
    request.stop = stop;
    request.trustedCaFile = options.trustedCaFile;

    const auto started = base::Clock::now();
    auto response = platform::httpRequest(request);
    const auto elapsed = base::Clock::now() - started;
    if (!response) {
        return base::Error{response.error()};
    }

    auto result = resultFor(a, ts);
    const std::int64_t statusCode = response->statusCode;
    if (statusCode == expectedStatus) {
        result.Status = "ok";
    } else {
        result.Status = "degraded";
        result.Error = "status " + std::to_string(statusCode) + " != " + std::to_string(expectedStatus);
    }
    result.LatencyMs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    result.Detail = protocol::Json{{"statusCode", statusCode}, {"expected", expectedStatus}};
    return result;
}

RoutineResult checkHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop) {
    return checkHTTP(a, ts, stop, HttpCheckOptions{});
}

} // namespace kestrune::check
