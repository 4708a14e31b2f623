#include "web/curl_library_linux.h"

#include <dlfcn.h>

#include <string>

namespace kestrune::web::http {
namespace {

std::string loaderError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown reason";
}

// Resolves one function; false (with the loader's reason) when it is missing.
template <class Function>
bool resolve(void* library, const char* name, Function& out, std::string& error) {
    ::dlerror(); // clear any earlier error
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        error = loaderError();
        return false;
    }
    out = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace

base::Result<CurlLibrary> loadCurlLibrary(const char* file) {
    const std::string context = std::string("cannot load ") + file + ": ";
    // RTLD_LOCAL: libcurl's symbols stay out of the global namespace, so a
    // library loaded later cannot bind to them by accident.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return base::Error{context + loaderError()};
    }
    CurlLibrary table;
    std::string error;
    const bool complete = resolve(library, "curl_global_init", table.globalInit, error) &&
                          resolve(library, "curl_easy_init", table.easyInit, error) &&
                          resolve(library, "curl_easy_cleanup", table.easyCleanup, error) &&
                          resolve(library, "curl_easy_reset", table.easyReset, error) &&
                          resolve(library, "curl_easy_setopt", table.easySetopt, error) &&
                          resolve(library, "curl_easy_perform", table.easyPerform, error) &&
                          resolve(library, "curl_easy_strerror", table.easyStrerror, error) &&
                          resolve(library, "curl_version_info", table.versionInfo, error) &&
                          resolve(library, "curl_share_init", table.shareInit, error) &&
                          resolve(library, "curl_share_setopt", table.shareSetopt, error) &&
                          resolve(library, "curl_slist_append", table.slistAppend, error) &&
                          resolve(library, "curl_slist_free_all", table.slistFreeAll, error) &&
                          resolve(library, "curl_multi_init", table.multiInit, error) &&
                          resolve(library, "curl_multi_cleanup", table.multiCleanup, error) &&
                          resolve(library, "curl_multi_setopt", table.multiSetopt, error) &&
                          resolve(library, "curl_multi_add_handle", table.multiAddHandle, error) &&
                          resolve(library, "curl_multi_remove_handle", table.multiRemoveHandle, error) &&
                          resolve(library, "curl_multi_perform", table.multiPerform, error) &&
                          resolve(library, "curl_multi_poll", table.multiPoll, error) &&
                          resolve(library, "curl_multi_wakeup", table.multiWakeup, error) &&
                          resolve(library, "curl_multi_info_read", table.multiInfoRead, error);
    if (!complete) {
        // Nothing of it has run yet, so unloading is still safe here.
        ::dlclose(library);
        return base::Error{context + error};
    }
    // Never unloaded once in use: libcurl's threaded resolver leaves a
    // detached thread running library code after an exchange that timed out
    // during name resolution, and unmapping the library under that thread
    // would crash the process.
    return table;
}

base::Result<const CurlLibrary*> curlLibrary() {
    // Loaded once (a function-local static is initialised exactly once, also
    // under concurrent first calls), and kept for the life of the process.
    static const base::Result<CurlLibrary> loaded = loadCurlLibrary(kCurlLibraryFile);
    if (!loaded) {
        return base::Error{loaded.error()};
    }
    return &loaded.value();
}

} // namespace kestrune::web::http
