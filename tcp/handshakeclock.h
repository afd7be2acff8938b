#pragma once

// The timing of one connection's TLS handshake: the time-out after which it gives up, and
// its turns under the GUI thread's handshake budget (handshakebudget.h). Destroying it
// (the connection closes) cancels both.

#include <QObject>

#include <chrono>
#include <functional>

class QSocketNotifier;
class QTimer;

namespace drelmon {

class HandshakeClock : public QObject
{
    Q_OBJECT
public:
    // timedOut: the handshake took longer than timeoutMs. resume: a step that had to wait may
    // run now.
    HandshakeClock(int timeoutMs, std::function<void()> timedOut, std::function<void()> resume,
                   QObject *parent);

    // Whether a step may run now; when not, notifier is off until resume follows, once it
    // may (its bytes wait in the kernel; the notifier would only wake the step again at once).
    bool mayStep(QSocketNotifier *notifier);
    // Counts a step's time against the budget.
    void stepped(std::chrono::steady_clock::duration took);
    // The handshake is over: no time-out and no resume follow.
    void stop();
    bool waiting() const { return m_waiting; }
    // Stops clock and lets it go once control is back in the event loop (its timer may be the
    // caller); clock becomes null.
    static void dispose(HandshakeClock *&clock);

private:
    QTimer *m_timeout;
    std::function<void()> m_resume;
    bool m_waiting = false;
    bool m_stopped = false;
};

} // namespace drelmon
