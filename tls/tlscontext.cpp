#include "tlscontext.h"

#include "sslerrors.h"
#include "truststore.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace drelmon::tls {

namespace {

// Files are read without ever asking for a pass phrase: an encrypted key fails to load and
// says so, instead of prompting on a terminal the user may not see.
int noPassPhrase(char *, int, int, void *)
{
    return 0;
}

bool failWith(std::string &error, const std::string &what)
{
    error = what + ": " + takeSslError();
    return false;
}

// A certificate chain and its key; a key in the certificate's file when no key file is given.
bool useCertificate(SSL_CTX *ctx, const std::string &certificateFile, std::string keyFile,
                    std::string &error)
{
    if (keyFile.empty())
        keyFile = certificateFile;
    SSL_CTX_set_default_passwd_cb(ctx, noPassPhrase);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
        return failWith(error, "cannot use the certificate " + certificateFile);
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return failWith(error, "cannot use the key " + keyFile);
    if (SSL_CTX_check_private_key(ctx) != 1)
        return failWith(error, "the key " + keyFile + " does not match the certificate " +
                                   certificateFile);
    return true;
}

// The system's store (read once, see truststore.h), shared as it is or, with a CA file, in a
// store of this context's own that adds the file's certificates.
bool loadTrust(SSL_CTX *ctx, const std::string &caFile, std::string &error)
{
    X509_STORE *store =
        caFile.empty() ? TrustStore::system() : TrustStore::withCaFile(caFile, error);
    if (!store) {
        if (error.empty())
            error = "cannot load the system's trusted certificates";
        return false;
    }
    SSL_CTX_set_cert_store(ctx, store); // takes the reference
    return true;
}

// The server asks for a certificate to report it, not to refuse clients: the handshake goes
// on whatever the verification found, and the result is in the certificate line.
int acceptAnyClient(int, X509_STORE_CTX *)
{
    return 1;
}

} // namespace

std::vector<unsigned char> alpnWireFormat(const std::string &list)
{
    std::vector<unsigned char> wire;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        std::string::size_type end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(start, end - start);
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        if (!name.empty() && name.size() <= 255) {
            wire.push_back(static_cast<unsigned char>(name.size()));
            wire.insert(wire.end(), name.begin(), name.end());
        }
        start = end + 1;
    }
    return wire;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_ctx);
}

std::shared_ptr<TlsContext> TlsContext::client(const ClientOptions &options, std::string &error)
{
    clearSslErrors();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = "cannot make a TLS context: " + takeSslError();
        return nullptr;
    }
    std::shared_ptr<TlsContext> context(new TlsContext(ctx, false));
    context->m_client = options;
    if (!loadTrust(ctx, options.caFile, error))
        return nullptr;
    if (!options.certificateFile.empty() &&
        !useCertificate(ctx, options.certificateFile, options.keyFile, error))
        return nullptr;
    if (options.certificateFile.empty() && !options.keyFile.empty()) {
        error = "a client key needs its certificate";
        return nullptr;
    }
    // Off, the chain is still verified and the result reported; only the refusal is off.
    SSL_CTX_set_verify(ctx, options.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    const std::vector<unsigned char> wire = alpnWireFormat(options.alpn);
    if (!wire.empty() && SSL_CTX_set_alpn_protos(ctx, wire.data(), unsigned(wire.size())) != 0) {
        error = "cannot offer the ALPN protocols " + options.alpn;
        return nullptr;
    }
    return context;
}

std::shared_ptr<TlsContext> TlsContext::server(const ServerOptions &options, std::string &error)
{
    clearSslErrors();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "cannot make a TLS context: " + takeSslError();
        return nullptr;
    }
    std::shared_ptr<TlsContext> context(new TlsContext(ctx, true));
    if (options.certificateFile.empty()) {
        error = "the server needs a certificate";
        return nullptr;
    }
    if (!useCertificate(ctx, options.certificateFile, options.keyFile, error))
        return nullptr;
    static const unsigned char sessionContext[] = "drelmon";
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    if (options.requestClientCertificate) {
        if (!loadTrust(ctx, options.caFile, error))
            return nullptr;
        if (!options.caFile.empty()) {
            if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(options.caFile.c_str()))
                SSL_CTX_set_client_CA_list(ctx, names);
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyClient);
    }
    context->m_alpnWire = alpnWireFormat(options.alpn);
    if (!context->m_alpnWire.empty())
        SSL_CTX_set_alpn_select_cb(ctx, &TlsContext::selectAlpn, context.get());
    return context;
}

int TlsContext::selectAlpn(SSL *, const unsigned char **out, unsigned char *outLength,
                           const unsigned char *in, unsigned int inLength, void *arg)
{
    const auto *context = static_cast<const TlsContext *>(arg);
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, context->m_alpnWire.data(),
                              unsigned(context->m_alpnWire.size()), in,
                              inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK; // no protocol in common: go on without one
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace drelmon::tls
