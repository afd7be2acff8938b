#pragma once

// What the Log says about a certificate: subject, issuer, validity, SHA-256 fingerprint, and
// whether it verified. The fingerprint is written as `openssl x509 -fingerprint -sha256`
// writes it (upper-case hex pairs joined by colons), so a user can compare the two.

#include <openssl/types.h>

#include <string>

namespace drelmon::tls {

struct CertificateFacts
{
    std::string subject; // RFC 2253 form, "CN=localhost,O=Example"
    std::string issuer;
    std::string notBefore; // "2027-01-02 13:04:05 UTC"
    std::string notAfter;
    std::string sha256; // "AB:CD:..." over the DER encoding
};

CertificateFacts certificateFacts(X509 *certificate);

// "Certificate: subject <s>, issuer <i>, valid <from> to <until>, SHA-256 <fp>, verified", or
// ending "not verified: <reason>".
std::string certificateLine(const CertificateFacts &facts, bool verified,
                            const std::string &reason);

// The SHA-256 fingerprint of the first certificate in a PEM file; false and error (naming the
// file) when it holds none.
bool fingerprintOfFile(const std::string &path, std::string &fingerprint, std::string &error);

} // namespace drelmon::tls
