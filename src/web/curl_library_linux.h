#pragma once

// libcurl, loaded when the HTTP client first needs it rather than linked.
//
// Linking libcurl maps it and its whole family (GnuTLS, Kerberos, LDAP, SASL,
// SSH, RTMP, nghttp2 and their own dependencies) into every agent, several
// MiB of resident memory, although only HTTP checks use it. Loaded here on
// first use, an agent that runs no HTTP check never maps it. The headers are
// still used, for types and constants only.

#include <curl/curl.h>

#include "base/result.h"

namespace kestrune::web::http {

// The libcurl functions the transport calls. The setopt functions stay
// variadic, as libcurl defines them.
struct CurlLibrary {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_reset) easyReset = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_version_info) versionInfo = nullptr;
    decltype(&curl_share_init) shareInit = nullptr;
    decltype(&curl_share_setopt) shareSetopt = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    // The multi interface, for transfers that hold no thread (7.68 and later:
    // curl_multi_poll and curl_multi_wakeup).
    decltype(&curl_multi_init) multiInit = nullptr;
    decltype(&curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&curl_multi_setopt) multiSetopt = nullptr;
    decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&curl_multi_perform) multiPerform = nullptr;
    decltype(&curl_multi_poll) multiPoll = nullptr;
    decltype(&curl_multi_wakeup) multiWakeup = nullptr;
    decltype(&curl_multi_info_read) multiInfoRead = nullptr;
};

// The shared object the agent loads.
inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// Loads `file` and resolves every function of the table. The error names the
// file and gives the loader's reason. A library that loads is never unloaded.
base::Result<CurlLibrary> loadCurlLibrary(const char* file);

// The process's libcurl (kCurlLibraryFile): the first call loads it, safely
// from any number of threads at once; later calls give the same table, or the
// same error when loading failed.
base::Result<const CurlLibrary*> curlLibrary();

} // namespace kestrune::web::http
