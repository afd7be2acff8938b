#pragma once

// The system's trusted certificates, read once and shared by every context that verifies with
// them. Reading them (the bundle named by SSL_CERT_FILE, or OpenSSL's default file) parses a
// hundred and more certificates, tens of milliseconds: too long for the GUI thread at each
// activation. preload() reads them on a thread of its own as soon as TLS is wanted; a context
// made afterwards takes the store as it is (no copy) or, with a CA file of its own, a store
// of its own that holds the same certificates and the file's.
//
// - where the certificates come from follows OpenSSL's tools: SSL_CERT_FILE and SSL_CERT_DIR
//   when set, OpenSSL's default file and folder otherwise; the folder is looked up by subject
//   hash at verification time, as OpenSSL does;
// - the environment is read by the thread that asks, when it asks; a store read for other
//   values is not used: the next request reads the certificates again. A bundle changed on
//   disk while the program runs is seen from its next start;
// - thread-safe; the reading thread never reads the environment itself.

#include <openssl/types.h>

#include <string>

namespace drelmon::tls {

class TrustStore
{
public:
    // Starts reading the certificates for the current environment on a thread of its own,
    // unless they are read or being read already. Returns at once.
    static void preload();
    // The store for the current environment, with a reference for the caller (free it with
    // X509_STORE_free): the preloaded one, waited for while still being read, or read now.
    // nullptr when no store can be made.
    static X509_STORE *system();
    // A new store trusting what the system's store trusts and the certificates of caFile;
    // nullptr and error set ("cannot use the CA file ...") when caFile cannot be used.
    static X509_STORE *withCaFile(const std::string &caFile, std::string &error);
    // How many times the system's certificates were read in this process.
    static int reads();
};

} // namespace drelmon::tls
