#include "platform/http_transport.h"

namespace kestrune::platform::http {

// Placeholder until the WinHTTP transport lands.
Result<Head> sendOnce(const Exchange&) { return Error{"http client not available"}; }

} // namespace kestrune::platform::http
