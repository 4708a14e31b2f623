#include "web/curl_library_linux.h"

#include <string>

#include <gtest/gtest.h>

#include "web/http_client.h"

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

} // namespace
} // namespace kestrune::web::http
