#pragma once

// The roots libcurl's HTTPS connections verify against, parsed once and
// handed to every new connection. Parsing the system bundle (about 140
// certificates) costs more than the TLS handshake it serves, so it is done
// again only when the bundle changes on disk or the parsed copy reaches its
// age limit: a root an operator adds is used by the next connection, without
// a restart. Roots are where OpenSSL and the WebSocket session look for them:
// SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's bundle and
// directory.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "base/result.h"

namespace kestrune::web::http {

struct X509StoreRelease {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using SharedX509Store = std::unique_ptr<X509_STORE, X509StoreRelease>;

// Where the roots are read from: a bundle file and a hashed directory (each
// may be empty).
struct TrustSources {
    std::string file;
    std::string directory;
    bool operator==(const TrustSources&) const = default;
};

// The system's sources as OpenSSL finds them, environment first.
TrustSources systemTrustSources();

class TrustStoreCache {
public:
    // A parsed copy older than this is read again even when the files look
    // unchanged (a change stat cannot see, a directory's new hash link).
    explicit TrustStoreCache(std::chrono::steady_clock::duration maxAge = std::chrono::hours(1));

    // A reference to the store for `sources`, parsed on first use and again
    // when its files have changed or it is older than the age limit. The
    // store is shared: callers only read it (OpenSSL locks its lookups).
    base::Result<SharedX509Store> storeFor(const TrustSources& sources);

private:
    struct Entry;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::chrono::steady_clock::duration maxAge_;
};

// The process's cache, used by every libcurl transfer.
TrustStoreCache& processTrustStores();

} // namespace kestrune::web::http
