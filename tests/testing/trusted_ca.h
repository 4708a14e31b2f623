#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include "testing/paths.h"

namespace kestrune::testing {

// Makes a test CA trusted for one scope. Linux: the dial options take the
// file as an extra root (extraRootCA()). Windows: the CA goes into the
// current user's Root store, where WinHTTP's verification finds it, and is
// removed again afterwards.
class TrustedTestCA {
public:
    explicit TrustedTestCA(const std::string& pemFile) : file_(pemFile) {
#ifdef _WIN32
        const std::string pem = readFile(pemFile);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            ADD_FAILURE() << "cannot decode test CA";
            return;
        }
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                             nullptr, nullptr);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_ == nullptr || !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added_)) {
            ADD_FAILURE() << "cannot add test CA to the Root store: " << GetLastError();
            return;
        }
        // Wine keeps a registry store's additions in memory until the store
        // commits or closes, so a chain built meanwhile would not see the CA.
        CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
#endif
    }
    ~TrustedTestCA() {
#ifdef _WIN32
        if (added_ != nullptr) {
            CertDeleteCertificateFromStore(added_); // frees the context too
        }
        if (store_ != nullptr) {
            CertCloseStore(store_, 0);
        }
#endif
    }
    TrustedTestCA(const TrustedTestCA&) = delete;
    TrustedTestCA& operator=(const TrustedTestCA&) = delete;

    // For an option naming an extra trusted CA file: the file on Linux;
    // empty on Windows, where the Root store decides.
    std::string extraRootCA() const {
#ifdef _WIN32
        return {};
#else
        return file_;
#endif
    }

private:
    std::string file_;
#ifdef _WIN32
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
#endif
};

} // namespace kestrune::testing
