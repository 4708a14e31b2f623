#include "web/http_trust_linux.h"

#include <sys/stat.h>

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace kestrune::web::http {
namespace {

// What stat says of one source: a rewritten, replaced or touched file (or a
// directory that gained or lost an entry) reads differently.
struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long long modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {true, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
            static_cast<long long>(info.st_mtim.tv_nsec)};
}

struct SourceStamps {
    FileStamp file;
    FileStamp directory;
    bool operator==(const SourceStamps&) const = default;
};

SourceStamps stampsOf(const TrustSources& sources) { return {stampOf(sources.file), stampOf(sources.directory)}; }

std::string environmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

base::Result<SharedX509Store> parse(const TrustSources& sources) {
    SharedX509Store store(X509_STORE_new());
    if (!store) {
        return base::Error{"cannot create a certificate store"};
    }
    // Either source may be missing (a system with only a directory, a
    // bundle without one); an unreadable one simply adds no roots, and the
    // handshake then names the unknown issuer, as for any untrusted chain.
    if (!sources.file.empty()) {
        X509_STORE_load_file(store.get(), sources.file.c_str());
    }
    if (!sources.directory.empty()) {
        X509_STORE_load_path(store.get(), sources.directory.c_str());
    }
    ERR_clear_error();
    // The flags libcurl sets on a store it fills itself, set here once: it
    // sets them again on the shared store of every connection, and a store
    // that has them already is left as it was.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

} // namespace

struct TrustStoreCache::Entry {
    TrustSources sources;
    SourceStamps stamps;
    std::chrono::steady_clock::time_point parsedAt;
    SharedX509Store store;
};

TrustSources systemTrustSources() {
    return {environmentOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
            environmentOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

TrustStoreCache::TrustStoreCache(std::chrono::steady_clock::duration maxAge) : maxAge_(maxAge) {}

base::Result<SharedX509Store> TrustStoreCache::storeFor(const TrustSources& sources) {
    const auto stamps = stampsOf(sources);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->sources == sources && entry->stamps == stamps && now - entry->parsedAt < maxAge_ &&
                X509_STORE_up_ref(entry->store.get()) == 1) {
                return SharedX509Store(entry->store.get());
            }
        }
    }
    // Parsed outside the lock: connections to other sources, and those that
    // still use the old copy, do not wait for it.
    auto parsed = parse(sources);
    if (!parsed) {
        return parsed;
    }
    auto entry = std::make_shared<Entry>(Entry{sources, stamps, now, std::move(*parsed)});
    if (X509_STORE_up_ref(entry->store.get()) != 1) {
        return base::Error{"cannot share the certificate store"};
    }
    SharedX509Store handed(entry->store.get());
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& old) { return old->sources == sources; });
    // Few sources are ever in use (the system's, a test's own root); the
    // oldest goes when more turn up.
    constexpr std::size_t kMaxSources = 8;
    if (entries_.size() >= kMaxSources) {
        entries_.erase(entries_.begin());
    }
    entries_.push_back(std::move(entry));
    return handed;
}

TrustStoreCache& processTrustStores() {
    // Never destroyed: connections may still take a store while the process
    // exits.
    static auto* cache = new TrustStoreCache();
    return *cache;
}

} // namespace kestrune::web::http
