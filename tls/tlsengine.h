#pragma once

// One TLS connection over memory buffers: ciphertext from the peer goes in with feed(), the
// plaintext comes out of read(); plaintext goes in with write() and the records for the peer
// come out of takeOutgoing(). It never touches a socket, so its owner decides when bytes move
// and nothing here blocks.
//
// - handshake() drives the handshake as far as the bytes fed so far allow; after a failure,
//   failureReason() says why ("certificate verify failed: ...", "wrong version number") and
//   takeOutgoing() may still hold the alert for the peer;
// - a client verifies the server's certificate against the context's trust store and checks
//   the name (RFC 6125: a DNS name against DNS SANs, an IP literal against IP SANs); with
//   verification off the handshake goes on and verifyError() keeps the reason;
// - read() reports the peer's close_notify as Closed; endOfInput() tells the engine that the
//   byte stream ended, and truncated() then says whether it ended without close_notify;
// - close() queues our close_notify.

#include "tlscontext.h"

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace drelmon::tls {

class TlsEngine
{
public:
    enum class Handshake { InProgress, Done, Failed };
    enum class Read { Got, NeedMore, Closed, Failed };

    // peerHost: for a client, the host connected to, used for SNI and the name check unless
    // the options name a server. Ignored by a server.
    TlsEngine(std::shared_ptr<const TlsContext> context, const std::string &peerHost);
    ~TlsEngine();
    TlsEngine(const TlsEngine &) = delete;
    TlsEngine &operator=(const TlsEngine &) = delete;

    // Bytes that arrived from the peer.
    void feed(const char *data, std::size_t n);
    Handshake handshake();
    bool established() const { return m_state == State::Open || m_state == State::PeerClosed; }
    bool failed() const { return m_state == State::Failed; }
    std::string failureReason() const { return m_failure; }

    // Up to n plaintext bytes into buf; got tells how many. Got also when got is less than n.
    Read read(char *buf, std::size_t n, std::size_t &got);
    // Encrypts plaintext for the peer; false once the connection has failed or was closed.
    bool write(const char *data, std::size_t n);
    // Records for the peer produced so far (handshake, data, alerts, close_notify), appended
    // to out. Returns how many bytes were appended.
    std::size_t takeOutgoing(std::string &out);
    std::size_t outgoingSize() const;

    // Queues our close_notify (once), when the handshake got far enough for one.
    void close();
    // The peer's byte stream ended.
    void endOfInput() { m_inputEnded = true; }
    bool closeNotifyReceived() const { return m_state == State::PeerClosed; }
    // The stream ended after the handshake without the peer's close_notify.
    bool truncated() const { return m_inputEnded && m_state == State::Open; }

    // After the handshake: "TLSv1.3", "TLS_AES_256_GCM_SHA384", the agreed ALPN protocol.
    std::string version() const;
    std::string cipher() const;
    std::string alpn() const;
    // "TLS: TLSv1.3 TLS_AES_256_GCM_SHA384, ALPN h2" ("ALPN none" when none was agreed).
    std::string summaryLine() const;
    // The peer's certificate line (certificatefacts.h); empty when the peer sent none.
    std::string certificateLine() const;
    // Whether the peer's certificate verified, and why not.
    bool verified() const;
    std::string verifyError() const;

private:
    enum class State { Handshaking, Open, PeerClosed, Failed, Closed };
    void fail(int result);

    std::shared_ptr<const TlsContext> m_context;
    SSL *m_ssl = nullptr;
    BIO *m_in = nullptr;  // ciphertext from the peer, owned by m_ssl
    BIO *m_out = nullptr; // ciphertext for the peer, owned by m_ssl
    State m_state = State::Handshaking;
    std::string m_failure;
    bool m_inputEnded = false;
    bool m_closeSent = false;
};

} // namespace drelmon::tls
