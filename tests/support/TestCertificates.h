// Fresh self-signed P-256 certificates for tests: a TLS server context without files on disk, or the
// certificate and key as PEM files for a server under test.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tavl::test {

// A key and a certificate for it signed by itself; commonName, when given, becomes the subject CN. The
// caller frees both.
inline std::pair<EVP_PKEY*, X509*> makeSelfSigned(const char* commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) {
        throw std::runtime_error("no key or certificate");
    }
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    if (commonName != nullptr) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                   -1, 0);
    }
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    return {key, certificate};
}

inline std::shared_ptr<boost::asio::ssl::context> selfSignedServerContext(const char* commonName = nullptr) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    auto [key, certificate] = makeSelfSigned(commonName);
    SSL_CTX_use_certificate(context->native_handle(), certificate);
    SSL_CTX_use_PrivateKey(context->native_handle(), key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return context;
}

// Writes base + ".pem" (the certificate) and base + ".key" (its private key); throws when it cannot.
inline void writeSelfSignedPemFiles(const std::string& base, const char* commonName = "localhost") {
    auto [key, certificate] = makeSelfSigned(commonName);
    std::FILE* pem = std::fopen((base + ".pem").c_str(), "w");
    std::FILE* keyFile = std::fopen((base + ".key").c_str(), "w");
    const bool written = pem != nullptr && keyFile != nullptr && PEM_write_X509(pem, certificate) == 1 &&
                         PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (pem != nullptr) {
        std::fclose(pem);
    }
    if (keyFile != nullptr) {
        std::fclose(keyFile);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!written) {
        throw std::runtime_error("cannot write the certificate files " + base);
    }
}

} // namespace tavl::test
