#pragma once

// Makes ECDSA P-256 keys and X.509 certificates: the server's self-signed identity, and in the
// tests whole small hierarchies (an authority, its servers and clients, expired ones).

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace drelmon::tls {

struct KeyFree
{
    void operator()(EVP_PKEY *key) const;
};
struct CertificateFree
{
    void operator()(X509 *certificate) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

struct CertificateFields
{
    std::string commonName;
    std::string organization;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses; // "127.0.0.1", "::1"
    // Validity, in seconds from now: the start may lie in the past, and so may the end.
    long validFrom = -3600;
    long validUntil = 3650L * 24 * 3600;
    bool authority = false; // may sign others
};

KeyPtr makeP256Key(std::string &error);
// Signs with issuerKey as issuer; self-signed when issuer is null (issuerKey is then the
// subject's own key).
CertificatePtr makeCertificate(const CertificateFields &fields, EVP_PKEY *subjectKey, X509 *issuer,
                               EVP_PKEY *issuerKey, std::string &error);

std::string certificatePem(X509 *certificate);
// Unencrypted PKCS #8.
std::string privateKeyPem(EVP_PKEY *key);
// Null and error set when the text holds no certificate or no key.
CertificatePtr certificateFromPem(const std::string &pem, std::string &error);
KeyPtr privateKeyFromPem(const std::string &pem, std::string &error);

} // namespace drelmon::tls
