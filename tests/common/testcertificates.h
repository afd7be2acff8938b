#pragma once

// A small certificate hierarchy made by the test in a folder of its own: an authority, servers
// it signed (good, for another name, expired), a self-signed server and a client it signed.
// Nothing of it is ever committed; every run makes fresh keys.

#include "certificatemaker.h"

#include <QFile>
#include <QString>

#include <string>

namespace testtls {

struct PemPair
{
    QString certificate;
    QString key;
};

class TestPki
{
public:
    // false and error set when something could not be made or written.
    bool make(const QString &folder, QString &error)
    {
        std::string why;
        m_folder = folder;
        drelmon::tls::KeyPtr caKey = drelmon::tls::makeP256Key(why);
        drelmon::tls::CertificateFields caFields;
        caFields.commonName = "Drelmon Test CA";
        caFields.authority = true;
        drelmon::tls::CertificatePtr caCertificate =
            caKey ? drelmon::tls::makeCertificate(caFields, caKey.get(), nullptr, caKey.get(), why)
                  : nullptr;
        if (!caCertificate || !write("ca", caCertificate.get(), caKey.get(), ca)) {
            error = QString::fromStdString("authority: " + why);
            return false;
        }
        drelmon::tls::CertificateFields good;
        good.commonName = "localhost";
        good.dnsNames = {"localhost"};
        good.ipAddresses = {"127.0.0.1", "::1"};
        drelmon::tls::CertificateFields otherName = good;
        otherName.commonName = "other.example";
        otherName.dnsNames = {"other.example"};
        otherName.ipAddresses = {"192.0.2.1"};
        drelmon::tls::CertificateFields expired = good;
        expired.validFrom = -10 * 24 * 3600;
        expired.validUntil = -24 * 3600;
        drelmon::tls::CertificateFields client;
        client.commonName = "Drelmon test client";
        return issue("server", good, caCertificate.get(), caKey.get(), server, error) &&
               issue("othername", otherName, caCertificate.get(), caKey.get(), wrongName, error) &&
               issue("expired", expired, caCertificate.get(), caKey.get(), this->expired, error) &&
               issue("selfsigned", good, nullptr, nullptr, selfSigned, error) &&
               issue("client", client, caCertificate.get(), caKey.get(), this->client, error);
    }

    PemPair ca;
    PemPair server;     // localhost, 127.0.0.1, ::1, signed by ca
    PemPair wrongName;  // other.example, 192.0.2.1, signed by ca
    PemPair expired;    // localhost, expired yesterday, signed by ca
    PemPair selfSigned; // localhost, its own issuer
    PemPair client;     // a client certificate signed by ca

private:
    bool issue(const char *name, const drelmon::tls::CertificateFields &fields, X509 *issuer,
               EVP_PKEY *issuerKey, PemPair &out, QString &error)
    {
        std::string why;
        drelmon::tls::KeyPtr key = drelmon::tls::makeP256Key(why);
        drelmon::tls::CertificatePtr certificate =
            key ? drelmon::tls::makeCertificate(fields, key.get(), issuer,
                                                issuer ? issuerKey : key.get(), why)
                : nullptr;
        if (!certificate || !write(name, certificate.get(), key.get(), out)) {
            error = QString::fromLatin1(name) + ": " + QString::fromStdString(why);
            return false;
        }
        return true;
    }

    bool write(const char *name, X509 *certificate, EVP_PKEY *key, PemPair &out)
    {
        out.certificate = m_folder + "/" + name + "-cert.pem";
        out.key = m_folder + "/" + name + "-key.pem";
        return writeText(out.certificate, drelmon::tls::certificatePem(certificate)) &&
               writeText(out.key, drelmon::tls::privateKeyPem(key));
    }

    static bool writeText(const QString &path, const std::string &text)
    {
        QFile file(path);
        return !text.empty() && file.open(QIODevice::WriteOnly) &&
               file.write(text.data(), qint64(text.size())) == qint64(text.size());
    }

    QString m_folder;
};

} // namespace testtls
