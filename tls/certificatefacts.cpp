#include "certificatefacts.h"

#include "sslerrors.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace drelmon::tls {

namespace {

std::string nameText(const X509_NAME *name)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !name)
        return {};
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(length > 0 ? length : 0));
}

std::string timeText(const ASN1_TIME *time)
{
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return "?";
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string hexPairs(const unsigned char *bytes, unsigned int n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(n * 3);
    for (unsigned int i = 0; i < n; ++i) {
        if (i)
            text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

CertificateFacts certificateFacts(X509 *certificate)
{
    CertificateFacts facts;
    if (!certificate)
        return facts;
    facts.subject = nameText(X509_get_subject_name(certificate));
    facts.issuer = nameText(X509_get_issuer_name(certificate));
    facts.notBefore = timeText(X509_get0_notBefore(certificate));
    facts.notAfter = timeText(X509_get0_notAfter(certificate));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1)
        facts.sha256 = hexPairs(digest, length);
    return facts;
}

std::string certificateLine(const CertificateFacts &facts, bool verified, const std::string &reason)
{
    return "Certificate: subject " + facts.subject + ", issuer " + facts.issuer + ", valid " +
           facts.notBefore + " to " + facts.notAfter + ", SHA-256 " + facts.sha256 + ", " +
           (verified ? std::string("verified") : "not verified: " + reason);
}

bool fingerprintOfFile(const std::string &path, std::string &fingerprint, std::string &error)
{
    clearSslErrors();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) {
        error = "cannot read the certificate " + path + ": " + takeSslError();
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) {
        error = "no certificate in " + path + ": " + takeSslError();
        return false;
    }
    fingerprint = certificateFacts(certificate.get()).sha256;
    return true;
}

} // namespace drelmon::tls
