#include "tlslayer.h"

#include "errortext.h"

#include <cerrno>

#include <sys/socket.h>

namespace drelmon {

namespace {

// As much as the connection reads ahead in plain text: a few records per system call.
constexpr size_t PullSize = 64 * 1024;

} // namespace

TlsLayer::TlsLayer(std::shared_ptr<const tls::TlsContext> context, const QString &peerHost)
    : m_engine(std::move(context), peerHost.toStdString())
{}

ssize_t TlsLayer::pull(int fd)
{
    if (m_chunk.empty())
        m_chunk.resize(PullSize);
    for (;;) {
        const ssize_t got = ::recv(fd, m_chunk.data(), m_chunk.size(), 0);
        if (got > 0) {
            m_engine.feed(m_chunk.data(), size_t(got));
            m_buffered = true;
            return got;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0) {
            m_ended = true;
            m_engine.endOfInput();
        }
        return got;
    }
}

void TlsLayer::collect(QByteArray &out)
{
    const size_t pending = m_engine.outgoingSize();
    if (pending == 0)
        return;
    std::string records;
    m_engine.takeOutgoing(records);
    out.append(records.data(), qsizetype(records.size()));
}

TlsLayer::Step TlsLayer::handshake(int fd, QByteArray &out)
{
    for (;;) {
        const tls::TlsEngine::Handshake state = m_engine.handshake();
        collect(out);
        if (state == tls::TlsEngine::Handshake::Done)
            return Step::Established;
        if (state == tls::TlsEngine::Handshake::Failed)
            return Step::Failed;
        m_buffered = false;
        if (m_ended)
            continue; // the engine fails it now that the input has ended
        const ssize_t got = pull(fd);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Pending : Step::Failed;
    }
}

ssize_t TlsLayer::receive(int fd, char *buf, size_t n, QByteArray &out)
{
    size_t total = 0;
    while (total < n) {
        size_t got = 0;
        const tls::TlsEngine::Read result = m_engine.read(buf + total, n - total, got);
        total += got;
        collect(out);
        if (result == tls::TlsEngine::Read::Got)
            continue;
        if (result == tls::TlsEngine::Read::Closed)
            break;
        if (result == tls::TlsEngine::Read::Failed) {
            if (total > 0)
                return ssize_t(total);
            errno = EPROTO;
            return -1;
        }
        // The engine has used up what it was given.
        m_buffered = false;
        if (m_ended)
            break;
        const ssize_t pulled = pull(fd);
        if (pulled > 0)
            continue;
        if (pulled < 0 && total == 0)
            return -1;
        if (pulled == 0 && total == 0)
            return 0;
        break;
    }
    return ssize_t(total);
}

QByteArray TlsLayer::encrypt(const QByteArray &plaintext)
{
    QByteArray out;
    if (m_engine.write(plaintext.constData(), size_t(plaintext.size())))
        collect(out);
    return out;
}

QByteArray TlsLayer::closeNotify()
{
    QByteArray out;
    m_engine.close();
    collect(out);
    return out;
}

void TlsLayer::closeQuietly(int fd)
{
    const QByteArray bye = closeNotify();
    if (!bye.isEmpty())
        ::send(fd, bye.constData(), size_t(bye.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
}

QString TlsLayer::failureLine(const QString &peer, int error) const
{
    const QString reason = failureReason();
    return tlsHandshakeFailed(
        peer, reason.isEmpty() ? QString::fromStdString(errorDescription(error)) : reason);
}

QStringList TlsLayer::describe() const
{
    QStringList lines{QString::fromStdString(m_engine.summaryLine())};
    const std::string certificate = m_engine.certificateLine();
    if (!certificate.empty())
        lines << QString::fromStdString(certificate);
    return lines;
}

QString tlsHandshakeFailed(const QString &peer, const QString &reason)
{
    return peer.isEmpty() ? "TLS handshake failed: " + reason
                          : "TLS handshake with " + peer + " failed: " + reason;
}

QString tlsHandshakeTimedOut(const QString &peer, int timeoutMs)
{
    return tlsHandshakeFailed(peer, QStringLiteral("no handshake within %1 ms").arg(timeoutMs));
}

QString tlsEndLine(bool closeNotify)
{
    return closeNotify ? QStringLiteral("TLS: close_notify received")
                       : QStringLiteral("TLS: the peer ended without close_notify (truncated)");
}

} // namespace drelmon
