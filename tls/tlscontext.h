#pragma once

// A TLS context: the settings that every connection of one client or one server shares
// (trust store, own certificate, verification, ALPN), made once when the connection or the
// listening starts. Making it reads the files it names and fails with a text naming the file
// and OpenSSL's reason; a context never fails later for its files. The system's trusted
// certificates are read once per process (truststore.h), not per context.

#include "tlsoptions.h"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace drelmon::tls {

class TlsContext
{
public:
    // nullptr and error set when a file cannot be used or the trust store cannot be loaded.
    static std::shared_ptr<TlsContext> client(const ClientOptions &options, std::string &error);
    static std::shared_ptr<TlsContext> server(const ServerOptions &options, std::string &error);

    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    bool isServer() const { return m_server; }
    // The client's options (meaningful for a client context).
    const ClientOptions &clientOptions() const { return m_client; }
    SSL_CTX *handle() const { return m_ctx; }

private:
    TlsContext(SSL_CTX *ctx, bool server) : m_ctx(ctx), m_server(server) {}
    static int selectAlpn(SSL *ssl, const unsigned char **out, unsigned char *outLength,
                          const unsigned char *in, unsigned int inLength, void *arg);

    SSL_CTX *m_ctx = nullptr;
    bool m_server = false;
    ClientOptions m_client;
    std::vector<unsigned char> m_alpnWire; // the server's preference, in ALPN's wire form
};

// "h2, http/1.1" in ALPN's wire form (each name behind its length); names that are empty or
// longer than 255 bytes are left out.
std::vector<unsigned char> alpnWireFormat(const std::string &list);

} // namespace drelmon::tls
