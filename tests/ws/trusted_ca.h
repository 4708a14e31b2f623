#pragma once

// Makes a test CA trusted by the HTTP client for one scope. Linux: requests
// name the file (trustedCaFile). Windows: the CA goes into the current
// user's Root store, where WinHTTP looks, and leaves it again afterwards.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include "testing/paths.h"

namespace kestrune::ws::testing {

class ScopedTrustedCA {
public:
    explicit ScopedTrustedCA(const std::string& hostPemFile) {
#ifdef _WIN32
        const std::string pem = kestrune::testing::readFile(hostPemFile);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            ADD_FAILURE() << "cannot decode test CA " << hostPemFile;
            return;
        }
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_ == nullptr || !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added_)) {
            ADD_FAILURE() << "cannot add test CA to the Root store: " << GetLastError();
        }
#else
        file_ = hostPemFile;
#endif
    }
    ~ScopedTrustedCA() {
#ifdef _WIN32
        if (added_ != nullptr) {
            CertDeleteCertificateFromStore(added_);
        }
        if (store_ != nullptr) {
            CertCloseStore(store_, 0);
        }
#endif
    }
    ScopedTrustedCA(const ScopedTrustedCA&) = delete;
    ScopedTrustedCA& operator=(const ScopedTrustedCA&) = delete;

    // For the request's trustedCaFile: empty on Windows, where the store decides.
    const std::string& file() const { return file_; }

private:
    std::string file_;
#ifdef _WIN32
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
#endif
};

} // namespace kestrune::ws::testing
