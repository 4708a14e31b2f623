// The fuzz build leaves the lean HTTP transport out of the web library
// (its Beast templates cost more under the fuzzer's instrumentation than
// everything else). A target that links the session folder for its text
// readers still links the IP-echo fetch, which it never calls; this stands
// in for the transport so that the link succeeds.

#include "web/http_transport.h"

namespace kestrune::web::http {

base::Result<Head> sendOnceLean(const Exchange&) { return base::Error{"no lean HTTP transport in fuzz builds"}; }

} // namespace kestrune::web::http
