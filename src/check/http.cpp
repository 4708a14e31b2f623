/*
 * Sends one HTTP request and grades the answer by its status code: the expected code gives ok,
 * another code gives degraded, and a failed exchange gives an error that the checker turns into a
 * down result. startHTTPWith reads the settings and startHTTPRun does the work in a completion
 * callback that owns all it needs. startHTTP supplies the default limits, and checkHTTP adds a
 * wait.
 */
#include "check/http.h"

#include "check/settings.h"
#include "web/http_client.h"
#include "base/sync.h"

namespace kestrune::check {

base::Result<HttpSettings> readHttpSettings(const protocol::Json& config) {
    auto url = textSetting(config, "url");
    if (!url || url->empty()) {
        return base::Error{"missing url"};
    }
    HttpSettings settings;
    settings.url = std::move(*url);
    // An empty method is treated like a missing one, as with the URL, but it gets a default where
    // the URL gets a refusal.
    settings.method = textSetting(config, "method").value_or("");
    if (settings.method.empty()) {
        settings.method = "GET";
    }
    settings.expectedStatus = numberSetting(config, "expectedStatus").value_or(200);
    return settings;
}

void startHTTPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                   const HttpCheckOptions& options, RoutineDone done) {
    auto settings = readHttpSettings(a.Config);
    if (!settings) {
        return done(std::move(settings).failure());
    }
    startHTTPRun(*settings, resultFor(a, ts), std::move(stop), options, std::move(done));
}

void startHTTPRun(const HttpSettings& settings, protocol::CheckResultPayload result, base::StopToken stop,
                  const HttpCheckOptions& options, RoutineDone done) {
    // Copied out because the callback can run after `settings` is gone; the checker may pass
    // settings that live in a temporary.
    const std::int64_t expectedStatus = settings.expectedStatus;
    web::HttpRequest request;
    request.method = settings.method;
    request.url = settings.url;
    request.timeout = options.timeLimit;
    request.stop = std::move(stop);
    request.trustedCaFile = options.trustedCaFile;

    const auto started = base::Clock::now();
    web::startHttpRequest(request, [result = std::move(result), expectedStatus, started,
                                    done = std::move(done)](base::Result<web::HttpResponse> response) mutable {
        if (!response) {
            return done(base::Error{response.error()});
        }
        const std::int64_t statusCode = response->statusCode;
        // A 503 where 200 is expected gives degraded with the text "status 503 != 200". Latency
        // and detail are filled in for both outcomes.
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
        // The division drops the remainder: 1999999 ns is reported as 1 ms.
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
