#include "closingconnection.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace drelmon {
namespace {

// How often the kernel is asked whether the peer has acknowledged the rest: there is no
// notification for it.
constexpr int PollMs = 20;

// Bytes sent that the peer has not acknowledged (the closing FIN counts as one).
qint64 unacknowledged(int fd)
{
    int count = 0;
    return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? count : 0;
}

} // namespace

ClosingConnection::ClosingConnection(UniqueFd fd, SendQueue queue, QString peerAddress,
                                     int timeoutMs, UndeliveredEvent report, QObject *parent)
    : QObject(parent), m_fd(std::move(fd)), m_queue(std::move(queue)),
      m_peerAddress(std::move(peerAddress)), m_report(std::move(report))
{
    m_readNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ClosingConnection::drainIncoming);
    m_writeNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ClosingConnection::step);
    m_poll = new QTimer(this);
    m_poll->setInterval(PollMs);
    connect(m_poll, &QTimer::timeout, this, &ClosingConnection::step);
    QTimer::singleShot(timeoutMs, this, &ClosingConnection::finish);
    // From the event loop: the component that let go may still be inside a handler.
    QTimer::singleShot(0, this, &ClosingConnection::step);
}

ClosingConnection::~ClosingConnection() = default;

void ClosingConnection::step()
{
    if (!m_fd.valid())
        return;
    if (!m_queue.isEmpty()) {
        if (m_queue.writeTo(m_fd.get()) != 0) {
            m_failed = true;
            finish();
            return;
        }
        m_writeNotifier->setEnabled(!m_queue.isEmpty());
        if (!m_queue.isEmpty())
            return;
    }
    if (!m_shutDown) {
        ::shutdown(m_fd.get(), SHUT_WR);
        m_shutDown = true;
    }
    if (unacknowledged(m_fd.get()) == 0)
        finish();
    else if (!m_poll->isActive())
        m_poll->start();
}

void ClosingConnection::drainIncoming()
{
    char scratch[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(m_fd.get(), scratch, sizeof scratch, 0);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer's end: nothing more to read. A reset leaves nothing to wait for.
        m_readNotifier->setEnabled(false);
        if (got < 0) {
            m_failed = true;
            finish();
        }
        return;
    }
}

void ClosingConnection::finish()
{
    if (!m_fd.valid())
        return;
    qint64 undelivered = m_queue.size();
    const qint64 inKernel = unacknowledged(m_fd.get());
    undelivered += m_shutDown && inKernel > 0 ? inKernel - 1 : inKernel;
    if (undelivered > 0 || m_failed) {
        // The peer is told that the rest will not come, rather than seeing a clean end.
        const linger hard{1, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_poll->stop();
    m_fd.reset();
    deleteLater();
    if (undelivered > 0 && m_report)
        m_report(m_peerAddress, undelivered);
}

} // namespace drelmon
