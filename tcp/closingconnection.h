#pragma once

// A connection on its way out, after its component has let go of it and raised its events:
// hands over what is still queued, closes the sending side and waits until the peer has
// acknowledged everything, reading and dropping whatever the peer still sends. A peer that
// has not taken everything within the time-out, or that resets meanwhile, gets a reset and
// the report says how many bytes it never acknowledged. Destroying it (the component goes)
// closes the descriptor at once: what the kernel already holds still goes out, the queue is
// dropped.

#include "sendqueue.h"
#include "uniquefd.h"

#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;
class QTimer;

namespace drelmon {

// How long a closing connection waits for its peer to take the rest, by default.
constexpr int DefaultCloseTimeoutMs = 5000;

// Told, from the event loop, how many bytes a closed connection never delivered to its peer.
using UndeliveredEvent = std::function<void(const QString &peerAddress, qint64 bytes)>;

class ClosingConnection : public QObject
{
    Q_OBJECT
public:
    ClosingConnection(UniqueFd fd, SendQueue queue, QString peerAddress, int timeoutMs,
                      UndeliveredEvent report, QObject *parent);
    ~ClosingConnection() override;

private:
    void step();
    void drainIncoming();
    void finish();

    UniqueFd m_fd;
    SendQueue m_queue;
    QString m_peerAddress;
    UndeliveredEvent m_report;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_poll = nullptr;
    bool m_shutDown = false;
    bool m_failed = false;
};

} // namespace drelmon
