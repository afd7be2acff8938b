#pragma once

// Every UDP send of the program goes out through one pacer: a series of datagrams of at most
// DatagramSize bytes each, the last one shorter, with a pause of at least 10 ms after every
// datagram, the last one included, before the next datagram of any series.
//
// The pause is kept on an absolute schedule read from a monotonic clock (a datagram is due 10 ms
// after the previous one went out, however late the timer is), never by sleeping: the GUI thread
// goes on painting and receiving between two datagrams. Series go out whole and in the order
// they were queued; a series queued while another is going out waits for it. When nothing is
// going out and the pause is over, the first datagram of a new series goes out at once, inside
// enqueue(). A datagram that fails ends its series at once, without a pause; the datagrams before
// it stay sent, and the next series goes on.
//
// GUI thread only. A series' callbacks run after the pacer's own state is settled, so they may
// queue or cancel series, or run a nested event loop.

#include "bytesource.h"
#include "reentryguard.h"
#include "route.h"
#include "sendoutcome.h"
#include "udptransfer.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace drelmon {

class UdpPacer : public QObject
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Pause{10};

    // Sends the first size bytes of block as one datagram to destination; raises
    // std::runtime_error with the message to show when it fails.
    using SendDatagram =
        std::function<void(const TDatagramBuffer &block, int size, const Route::Destination &)>;

    struct Series
    {
        quint64 id = 0;
        Route::Destination destination;
        std::unique_ptr<ByteSource> source;
        std::function<void(quint64 sent)> progress; // after each datagram
        std::function<void(const SendOutcome &)> finished;
    };

    explicit UdpPacer(SendDatagram send, QObject *parent = nullptr);

    void enqueue(Series series);
    // Ends a series queued or going out; its finished() reports it cancelled. False when there
    // is no such series.
    bool cancel(quint64 id);
    // Forgets every series without reporting any.
    void clear();

    // Nothing queued or going out.
    bool isIdle() const { return m_queue.empty(); }

private:
    void step();
    void schedule();
    // Takes the front series off the queue and gives its report.
    std::function<void()> finishFront(SendOutcome outcome);

    SendDatagram m_send;
    std::deque<Series> m_queue;
    quint64 m_sent = 0; // of the front series
    Clock::time_point m_nextDue{};
    QTimer m_timer;
    ReentryGuard m_stepping;
    TDatagramBuffer m_block;
};

} // namespace drelmon
