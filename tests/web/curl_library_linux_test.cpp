#include "web/curl_library_linux.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "web/http_client.h"
#include "web/http_trust_linux.h"

namespace kestrune::web::http {
namespace {

TEST(CurlLibrary, LoadsEveryFunctionOnce) {
    auto first = curlLibrary();
    ASSERT_TRUE(first) << first.error();
    auto again = curlLibrary();
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again) << "one table for the process";
    const CurlLibrary& curl = **first;
    for (const void* function :
         {reinterpret_cast<const void*>(curl.globalInit), reinterpret_cast<const void*>(curl.easyInit),
          reinterpret_cast<const void*>(curl.easyCleanup), reinterpret_cast<const void*>(curl.easyReset),
          reinterpret_cast<const void*>(curl.easySetopt), reinterpret_cast<const void*>(curl.easyPerform),
          reinterpret_cast<const void*>(curl.easyStrerror), reinterpret_cast<const void*>(curl.shareInit),
          reinterpret_cast<const void*>(curl.shareSetopt), reinterpret_cast<const void*>(curl.slistAppend),
          reinterpret_cast<const void*>(curl.slistFreeAll), reinterpret_cast<const void*>(curl.multiInit),
          reinterpret_cast<const void*>(curl.multiSetopt), reinterpret_cast<const void*>(curl.multiAddHandle),
          reinterpret_cast<const void*>(curl.multiRemoveHandle), reinterpret_cast<const void*>(curl.multiPerform),
          reinterpret_cast<const void*>(curl.multiPoll), reinterpret_cast<const void*>(curl.multiWakeup),
          reinterpret_cast<const void*>(curl.multiInfoRead)}) {
        EXPECT_NE(function, nullptr);
    }
    EXPECT_STREQ(curl.easyStrerror(CURLE_OK), "No error");
}

TEST(CurlLibrary, FailureNamesTheLibraryAndTheLoadersReason) {
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"libkestrune-absent.so.4", "cannot open shared object file"},
        // A library that loads but is not libcurl.
        {"libz.so.1", "undefined symbol: curl_global_init"},
    };
    for (const auto& c : cases) {
        auto loaded = loadCurlLibrary(c.file);
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_EQ(loaded.error().rfind(std::string("cannot load ") + c.file + ": ", 0), 0u) << loaded.error();
        EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    }
}

// The parsed roots are kept while their files stay as they are, and parsed
// again when a file changes or the copy reaches its age limit.
TEST(TrustStoreCache, KeepsTheParsedRootsUntilTheyChangeOrAge) {
    const std::filesystem::path system = X509_get_default_cert_file();
    if (!std::filesystem::exists(system)) {
        GTEST_SKIP() << "no system bundle at " << system;
    }
    const struct {
        const char* name;
        std::chrono::hours maxAge;
        bool rewrite;
        bool sameStore;
    } cases[] = {
        {"unchanged", std::chrono::hours(1), false, true},
        {"rewritten", std::chrono::hours(1), true, false},
        {"aged", std::chrono::hours(0), false, false},
    };
    const auto bundle =
        std::filesystem::temp_directory_path() / ("kestrune-bundle-" + std::to_string(::getpid()) + ".pem");
    for (const auto& c : cases) {
        std::filesystem::copy_file(system, bundle, std::filesystem::copy_options::overwrite_existing);
        TrustStoreCache cache(c.maxAge);
        const TrustSources sources{bundle.string(), {}};
        auto first = cache.storeFor(sources);
        ASSERT_TRUE(first) << c.name << ": " << first.error();
        if (c.rewrite) {
            std::ofstream(bundle, std::ios::app) << "\n";
        }
        auto second = cache.storeFor(sources);
        ASSERT_TRUE(second) << c.name << ": " << second.error();
        EXPECT_EQ(first->get() == second->get(), c.sameStore) << c.name;
    }
    std::filesystem::remove(bundle);
}

} // namespace
} // namespace kestrune::web::http
