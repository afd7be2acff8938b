#pragma once

// TLS between a connection's descriptor and its users: what the connection reads from the
// kernel goes through the engine before the read-ahead buffer sees it, and what its users
// send is encrypted before it joins the send queue. The connection drives it; this class
// only moves bytes and keeps no notifier or timer of its own.
//
// - handshake() reads what the kernel holds, moves the handshake on and leaves the records
//   for the peer in `out` (the connection queues and sends them);
// - receive() works like recv(): plaintext into buf, 0 at the end of the stream (close_notify
//   or not: truncated() tells), -1 with errno EAGAIN when nothing is ready yet, EPROTO when TLS
//   failed (failureReason()), or the kernel's errno;
// - hasBuffered() is true while ciphertext that the kernel no longer holds waits here, so
//   the connection must come back without a read notice from the kernel.

#include "tlsengine.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace drelmon {

class TlsLayer
{
public:
    enum class Step { Pending, Established, Failed };

    TlsLayer(std::shared_ptr<const tls::TlsContext> context, const QString &peerHost);

    Step handshake(int fd, QByteArray &out);
    ssize_t receive(int fd, char *buf, size_t n, QByteArray &out);
    // The records carrying plaintext, for the send queue.
    QByteArray encrypt(const QByteArray &plaintext);
    // Our close_notify (once); empty before the handshake ended or when already sent.
    QByteArray closeNotify();

    // Sends close_notify if the kernel takes it at once, as a connection closes abruptly.
    void closeQuietly(int fd);
    // The Log line of a failed handshake, with the kernel's error when TLS itself had none.
    QString failureLine(const QString &peer, int error) const;

    bool hasBuffered() const { return m_buffered; }
    bool established() const { return m_engine.established(); }
    bool closeNotifyReceived() const { return m_engine.closeNotifyReceived(); }
    bool truncated() const { return m_engine.truncated(); }
    QString failureReason() const { return QString::fromStdString(m_engine.failureReason()); }
    // The Log's lines for an established connection: version and cipher, then the peer's
    // certificate when it sent one.
    QStringList describe() const;

private:
    // Reads one chunk from the kernel into the engine: >0 fed, 0 end, -1 errno.
    ssize_t pull(int fd);
    void collect(QByteArray &out);

    tls::TlsEngine m_engine;
    std::vector<char> m_chunk; // what one recv() takes, before the engine has it
    bool m_ended = false;
    bool m_buffered = false;
};

// The Log line of a failed handshake, and of the end of a TLS stream.
QString tlsHandshakeFailed(const QString &peer, const QString &reason);
QString tlsHandshakeTimedOut(const QString &peer, int timeoutMs);
QString tlsEndLine(bool closeNotify);

} // namespace drelmon
