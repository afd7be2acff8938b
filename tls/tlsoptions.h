#pragma once

// What the user chose for TLS, as plain values: the window fills them, a context is made from
// them when a connection starts. Empty texts mean "not given".

#include <string>

namespace drelmon::tls {

struct ClientOptions
{
    // Ends the handshake when the server's certificate does not verify (chain, dates, name);
    // off, the connection goes on and the reason is only reported.
    bool verifyPeer = true;
    // Trusted besides the system's store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
    std::string caFile;
    // Presented when the server asks for a client certificate.
    std::string certificateFile;
    std::string keyFile;
    // Sent as SNI and checked against the certificate; the host connected to when empty.
    std::string serverName;
    // Offered protocols, comma separated ("h2,http/1.1").
    std::string alpn;
};

struct ServerOptions
{
    // The server's certificate chain and key (PEM); both empty: this user's generated one.
    std::string certificateFile;
    std::string keyFile;
    // Asks every client for a certificate, verified against caFile (or the system's store);
    // a client without one is still served.
    bool requestClientCertificate = false;
    std::string caFile;
    // Protocols the server accepts, in its order of preference, comma separated.
    std::string alpn;
};

} // namespace drelmon::tls
