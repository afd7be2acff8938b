#include "certificatemaker.h"

#include "sslerrors.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace drelmon::tls {

void KeyFree::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

void CertificateFree::operator()(X509 *certificate) const
{
    X509_free(certificate);
}

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(length > 0 ? length : 0));
}

bool addExtension(X509 *certificate, X509V3_CTX *context, int nid, const char *value)
{
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Built name by name rather than from a configuration text, so that no name can smuggle in
// another entry.
bool addAlternativeNames(X509 *certificate, const CertificateFields &fields)
{
    if (fields.dnsNames.empty() && fields.ipAddresses.empty())
        return true;
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    bool ok = names != nullptr;
    for (const std::string &dns : fields.dnsNames) {
        ASN1_IA5STRING *text = ASN1_IA5STRING_new();
        GENERAL_NAME *name = GENERAL_NAME_new();
        if (!ok || !text || !name || ASN1_STRING_set(text, dns.data(), int(dns.size())) != 1) {
            ASN1_IA5STRING_free(text);
            GENERAL_NAME_free(name);
            ok = false;
            break;
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(names, name);
    }
    for (const std::string &ip : fields.ipAddresses) {
        ASN1_OCTET_STRING *address = ok ? a2i_IPADDRESS(ip.c_str()) : nullptr;
        GENERAL_NAME *name = address ? GENERAL_NAME_new() : nullptr;
        if (!name) {
            ASN1_OCTET_STRING_free(address);
            ok = false;
            break;
        }
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
        sk_GENERAL_NAME_push(names, name);
    }
    ok = ok && X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, 0) == 1;
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return ok;
}

bool setRandomSerial(X509 *certificate)
{
    BIGNUM *serial = BN_new();
    // 159 bits, top bit clear: positive and at most 20 bytes, as RFC 5280 asks.
    bool ok = serial && BN_rand(serial, 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(serial);
    return ok;
}

bool setName(X509_NAME *name, const CertificateFields &fields)
{
    auto add = [name](const char *field, const std::string &value) {
        return value.empty() ||
               X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char *>(value.data()),
                                          int(value.size()), -1, 0) == 1;
    };
    return add("O", fields.organization) && add("CN", fields.commonName);
}

} // namespace

KeyPtr makeP256Key(std::string &error)
{
    clearSslErrors();
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        error = "cannot make a P-256 key: " + takeSslError();
    return key;
}

CertificatePtr makeCertificate(const CertificateFields &fields, EVP_PKEY *subjectKey, X509 *issuer,
                               EVP_PKEY *issuerKey, std::string &error)
{
    clearSslErrors();
    CertificatePtr certificate(X509_new());
    X509_NAME *subject = X509_NAME_new();
    bool ok = certificate && subject && X509_set_version(certificate.get(), 2) == 1 &&
              setRandomSerial(certificate.get()) && setName(subject, fields) &&
              X509_set_subject_name(certificate.get(), subject) == 1 &&
              X509_set_issuer_name(certificate.get(),
                                   issuer ? X509_get_subject_name(issuer) : subject) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fields.validFrom) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), fields.validUntil) &&
              X509_set_pubkey(certificate.get(), subjectKey) == 1;
    X509_NAME_free(subject);
    if (ok) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr,
                       nullptr, 0);
        ok = addExtension(certificate.get(), &context, NID_basic_constraints,
                          fields.authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
             addExtension(certificate.get(), &context, NID_key_usage,
                          fields.authority ? "critical,keyCertSign,cRLSign"
                                           : "critical,digitalSignature") &&
             (fields.authority || addExtension(certificate.get(), &context, NID_ext_key_usage,
                                               "serverAuth,clientAuth")) &&
             addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash") &&
             (!issuer || addExtension(certificate.get(), &context, NID_authority_key_identifier,
                                      "keyid:always")) &&
             addAlternativeNames(certificate.get(), fields) &&
             X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0;
    }
    if (!ok) {
        error = "cannot make a certificate: " + takeSslError();
        certificate.reset();
    }
    return certificate;
}

std::string certificatePem(X509 *certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return bioText(bio.get());
}

std::string privateKeyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioText(bio.get());
}

CertificatePtr certificateFromPem(const std::string &pem, std::string &error)
{
    clearSslErrors();
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    CertificatePtr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
    if (!certificate)
        error = takeSslError("no certificate");
    return certificate;
}

KeyPtr privateKeyFromPem(const std::string &pem, std::string &error)
{
    clearSslErrors();
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    // No pass phrase is ever asked for: an encrypted key fails here instead of prompting.
    static pem_password_cb *const noPassword = [](char *, int, int, void *) { return 0; };
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
    if (!key)
        error = takeSslError("no private key");
    return key;
}

} // namespace drelmon::tls
