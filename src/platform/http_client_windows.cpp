#include "platform/http_client.h"

namespace kestrune::platform {

// Placeholder until the client lands.
Result<HttpResponse> httpRequest(const HttpRequest&) { return Error{"http client not available"}; }

} // namespace kestrune::platform
