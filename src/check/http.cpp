#include "check/http.h"

#include "check/settings.h"
#include "web/http_client.h"
#include "base/sync.h"

namespace kestrune::check {

void startHTTPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                   const HttpCheckOptions& options, RoutineDone done) {
    const auto rawURL = textSetting(a.Config, "url");
    if (!rawURL || rawURL->empty()) {
        return done(base::Error{"missing url"});
    }
    std::string method = textSetting(a.Config, "method").value_or("");
    if (method.empty()) {
        method = "GET";
    }
    const std::int64_t expectedStatus = numberSetting(a.Config, "expectedStatus").value_or(200);

    web::HttpRequest request;
    request.method = method;
    request.url = *rawURL;
    request.timeout = options.timeLimit;
    request.stop = std::move(stop);
    request.trustedCaFile = options.trustedCaFile;

    const auto started = base::Clock::now();
    web::startHttpRequest(request, [result = resultFor(a, ts), expectedStatus, started,
                                    done = std::move(done)](base::Result<web::HttpResponse> response) mutable {
        if (!response) {
            return done(base::Error{response.error()});
        }
        const std::int64_t statusCode = response->statusCode;
        if (statusCode == expectedStatus) {
            result.Status = "ok";
        } else {
            result.Status = "degraded";
            result.Error = "status " + std::to_string(statusCode) + " != " + std::to_string(expectedStatus);
        }
        // To the final head, not to this completion, which may come after
        // the rest of a short body has been read.
        const auto headAt = response->headAt == base::Clock::time_point{} ? base::Clock::now() : response->headAt;
        const auto elapsed = headAt - started;
        result.LatencyMs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
        result.Detail = protocol::Json{{"statusCode", statusCode}, {"expected", expectedStatus}};
        done(std::move(result));
    });
}

RoutineResult checkHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        const HttpCheckOptions& options) {
    return awaitRoutine([&](RoutineDone done) { startHTTPWith(a, ts, std::move(stop), options, std::move(done)); });
}

void startHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop, engine::Engine&,
               RoutineDone done) {
    startHTTPWith(a, ts, std::move(stop), HttpCheckOptions{}, std::move(done));
}

} // namespace kestrune::check
